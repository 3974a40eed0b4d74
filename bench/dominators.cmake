# The dominator computation at scale next to Boost.Graph's Lengauer-Tarjan
# and a one-pass read of the same file, the low-memory computation next to
# the in-memory one, the storage's walks next to plain flat-array walks, plus
# the reference table's iterator next to a plain int array. Manual:
# ./build/dominators_bench (10^7 nodes; KPX_DC_BENCH_NODES for another size,
# KPX_DC_BENCH_NO_BOOST=1 without the peer). Peak memory comes from fresh
# processes: kpx_dc, and this program's own --child modes.
add_executable(dominators_bench "${CMAKE_SOURCE_DIR}/bench/dominators_bench.cpp")
target_link_libraries(dominators_bench PRIVATE kpx_core Boost::headers benchmark::benchmark)
target_include_directories(dominators_bench PRIVATE "${CMAKE_SOURCE_DIR}")
if(TARGET kpx_dc)
  add_dependencies(dominators_bench kpx_dc)
  target_compile_definitions(dominators_bench PRIVATE KPX_DC_PATH="$<TARGET_FILE:kpx_dc>")
endif()

# A tiny smoke run: the three computations must agree.
if(WOX_BUILD_TESTS)
  add_test(NAME dominators_bench_smoke COMMAND dominators_bench)
  set_tests_properties(dominators_bench_smoke PROPERTIES
    ENVIRONMENT "KPX_DC_BENCH_NODES=20000" LABELS "nosan" TIMEOUT 120)
endif()
