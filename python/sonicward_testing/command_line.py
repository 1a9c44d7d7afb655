"""The program's own bytes on a wrong command line."""

EM_DASH = b"\xe2\x80\x94"


def usage(program_path):
    p = program_path.encode()
    lines = [
        b"sonicWard 3.0 " + EM_DASH + b" WASAPI loopback + whisper.cpp + audio warnings",
        b"",
        b"Usage:",
        b"  " + p + b" IsSpeakerActive",
        b"  " + p + b" IsMicActive",
        b"  " + p + b" recordSpeaker <outputFile> <durationMs>",
        b"  " + p + b" transcribe    <modelPath>  <durationMs>",
        b"  " + p + b" listen        <modelPath>  <chunkMs>",
        b"  " + p + b" warn          <wavPath>",
        b"",
    ]
    return b"".join(line + b"\r\n" for line in lines)
