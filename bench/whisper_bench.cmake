if(TARGET whisper_engine)
  add_executable(whisper_bench ${CMAKE_CURRENT_LIST_DIR}/whisper_bench.cpp)
  target_link_libraries(whisper_bench PRIVATE whisper_engine nlohmann_json::nlohmann_json)
  target_compile_definitions(whisper_bench PRIVATE
    WHISPER_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/testdata/whisper"
    WHISPER_BENCH_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
endif()
