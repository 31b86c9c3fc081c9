add_executable(long_audio_bench ${CMAKE_CURRENT_LIST_DIR}/long_audio_bench.cpp)
target_link_libraries(long_audio_bench PRIVATE studio_core)
target_compile_definitions(long_audio_bench PRIVATE
  WHISPER_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/testdata/whisper")
