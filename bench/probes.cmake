# The probes' whole process on a private sound server: PulseAudio, and PipeWire where it is
# installed. Run with: cmake --build <dir> --target bench_probes
find_program(BENCH_PIPEWIRE pipewire)
find_program(BENCH_WIREPLUMBER wireplumber)
find_program(BENCH_PIPEWIRE_PULSE pipewire-pulse)

set(probe_servers pulseaudio)
if(BENCH_PIPEWIRE AND BENCH_WIREPLUMBER AND BENCH_PIPEWIRE_PULSE)
  list(APPEND probe_servers pipewire)
endif()
set(probe_bench_commands "")
foreach(server ${probe_servers})
  list(APPEND probe_bench_commands
       COMMAND ${CMAKE_COMMAND} -E env E2E_SOUND_SERVER=${server}
               ${bench_python} ${CMAKE_CURRENT_LIST_DIR}/probes_bench.py
               $<TARGET_FILE:sonicward>)
endforeach()

add_custom_target(bench_probes
  ${probe_bench_commands}
  DEPENDS sonicward
  USES_TERMINAL
  COMMENT "Probe benchmark: the speaker probe against the microphone probe, idle and playing")
