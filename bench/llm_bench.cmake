add_executable(llm_bench
  ${CMAKE_CURRENT_LIST_DIR}/llm_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/llm_random_model.cpp)
target_link_libraries(llm_bench PRIVATE llm_engine fmt::fmt)
target_compile_definitions(llm_bench PRIVATE LLM_BENCH_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
