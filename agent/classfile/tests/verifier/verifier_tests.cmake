# The ctest tests of a real-verifier test program: the setup test
# <prefix>.<setup> that writes the changed classes (the fixture, holding the
# lock <fixture>_work), then <prefix>.JavacOutputIsIdentical and one
# <prefix>.Link_<shard> for each shard name after link_filter. All carry the
# label nosan (the JVM runs the edited code, not the instrumented kit) and
# stay under a minute.
function(kpx_real_verifier_tests target fixture prefix setup javac_filter link_filter)
  add_test(NAME ${prefix}.${setup} COMMAND ${target} --gtest_filter=${prefix}.${setup})
  set_tests_properties(${prefix}.${setup} PROPERTIES
    FIXTURES_SETUP ${fixture} LABELS "nosan" TIMEOUT 60 RESOURCE_LOCK ${fixture}_work)
  add_test(NAME ${prefix}.JavacOutputIsIdentical COMMAND ${target} --gtest_filter=${javac_filter})
  set(tests ${prefix}.JavacOutputIsIdentical)
  foreach(shard ${ARGN})
    add_test(NAME ${prefix}.Link_${shard} COMMAND ${target} --gtest_filter=${link_filter}/${shard})
    list(APPEND tests ${prefix}.Link_${shard})
  endforeach()
  set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED ${fixture} LABELS "nosan" TIMEOUT 60)
endfunction()

# The shard names java_base_<k> and jdk_compiler_<k> of the module link runs.
function(kpx_module_shard_names out java_base_shards jdk_compiler_shards)
  set(names)
  foreach(module java_base jdk_compiler)
    math(EXPR last "${${module}_shards} - 1")
    foreach(k RANGE ${last})
      list(APPEND names ${module}_${k})
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
