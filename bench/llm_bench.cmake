add_executable(llm_bench
  ${CMAKE_CURRENT_LIST_DIR}/llm_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/llm_random_model.cpp)
target_link_libraries(llm_bench PRIVATE llm_engine fmt::fmt)
