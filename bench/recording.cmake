# Recording costs on a private sound server; run with: cmake --build <dir> --target bench_recording
find_package(benchmark REQUIRED)

add_executable(capture_setup_bench ${CMAKE_CURRENT_LIST_DIR}/capture_setup_bench.cpp)
target_link_libraries(capture_setup_bench PRIVATE sonicward_audio sonicward_platform
                      benchmark::benchmark)

add_custom_target(bench_recording
  COMMAND ${bench_python} ${CMAKE_CURRENT_LIST_DIR}/recording_bench.py
          $<TARGET_FILE:sonicward> $<TARGET_FILE:capture_setup_bench>
  DEPENDS sonicward capture_setup_bench
  USES_TERMINAL
  COMMENT "Recording benchmark: CPU of recordSpeaker, set-up and tear-down of a capture")
