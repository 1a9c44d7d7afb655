"""A short "listen" run for the sanitizer builds: a few passes with the capture thread, the
watcher and the real whisper.cpp, then "STOP". The sanitizers end the run with a report and a
failing exit code on the first fault they see."""

import unittest

from sonicward_testing import harness
from test_listen import TRANSCRIPT, Listen, status, strip


class SanitizedListen(unittest.TestCase):
    def test_a_few_passes_and_a_stop(self):
        with harness.PulseServer() as server:
            run = Listen(harness.with_library_suppressions(server.env), harness.model_file(),
                         300)
            try:
                try:
                    run.wait_for(strip(TRANSCRIPT), timeout=300)
                    run.wait_for(strip(TRANSCRIPT), timeout=300)
                except AssertionError as e:
                    raise AssertionError(str(e) + "\n" + run.log()) from None
                run.write(b"STOP\r\n")
                rest, code = run.finish(timeout=300)
                log = run.log()
            finally:
                run.close()
        self.assertEqual(code, 0, log)
        self.assertEqual(strip(rest[-1][1]), status("exiting"))
        for marker in ("Sanitizer", "runtime error"):
            self.assertNotIn(marker, log)


if __name__ == "__main__":
    harness.main()
