# Speech pipeline: the 16 kHz mono conversion against a plain copy, and "transcribe" against
# whisper.cpp's own command-line tool. Run with:
#   cmake --build <dir> --target bench_speech
find_package(benchmark REQUIRED)

add_executable(speech_resampling_bench ${CMAKE_CURRENT_LIST_DIR}/speech_resampling_bench.cpp)
target_link_libraries(speech_resampling_bench PRIVATE sonicward_transcribe benchmark::benchmark)

add_custom_target(bench_speech
  COMMAND $<TARGET_FILE:speech_resampling_bench>
  COMMAND ${bench_python} ${CMAKE_CURRENT_LIST_DIR}/transcribe_vs_cli.py
          $<TARGET_FILE:sonicward>
  COMMAND ${bench_python} ${CMAKE_CURRENT_LIST_DIR}/transcribe_vs_cli.py
          $<TARGET_FILE:sonicward> ${PROJECT_SOURCE_DIR}/models/sonicward-en-tiny.bin
          "hello" "warning three alarm" "start meeting now" "stop call please"
          "open system check" "seven four two zero nine"
  DEPENDS sonicward speech_resampling_bench
  USES_TERMINAL
  COMMENT "Speech benchmarks: toMono16k against a copy, transcribe against whisper-cli")
