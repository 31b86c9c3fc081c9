# Reaches into the engine's internals (its weights and product kernels), so it sees the sources.
add_executable(llm_matmul_bench ${CMAKE_CURRENT_LIST_DIR}/llm_matmul_bench.cpp)
target_include_directories(llm_matmul_bench PRIVATE ${CMAKE_SOURCE_DIR}/engines/llm/src)
target_link_libraries(llm_matmul_bench PRIVATE llm_engine fmt::fmt)
