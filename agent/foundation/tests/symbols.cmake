# Rules of the native symbol table tests: ELF fixtures built from a C source
# (full, stripped with a debug link, its separate debug file, an unrelated
# library), and a test program that starts a JVM from libjvm.so to read
# HotSpot's exported structure table.

set(kpx_sym_dir "${CMAKE_BINARY_DIR}/symbol-fixtures")
set(kpx_sym_src "${CMAKE_SOURCE_DIR}/agent/foundation/tests/fixtures/SymbolFixture.c")
set(kpx_sym_outputs
  "${kpx_sym_dir}/libkpxsym.so" "${kpx_sym_dir}/libkpxsym.debug"
  "${kpx_sym_dir}/libkpxsym-stripped.so" "${kpx_sym_dir}/libkpxother.so")
# The build id ab cd ef names the debug file .build-id/ab/cdef.debug.
add_custom_command(OUTPUT ${kpx_sym_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${kpx_sym_dir}"
  COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O1 -g -Wl,--build-id=0xabcdef
          -o libkpxsym.so "${kpx_sym_src}"
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug libkpxsym.so libkpxsym.debug
  COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=libkpxsym.debug
          libkpxsym.so libkpxsym-stripped.so
  COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O1 -DKPX_OTHER_LIBRARY -Wl,--build-id=0x0102030405
          -o libkpxother.so "${kpx_sym_src}"
  WORKING_DIRECTORY "${kpx_sym_dir}"
  DEPENDS "${kpx_sym_src}"
  COMMENT "ELF fixtures for the symbol table tests"
  VERBATIM)
add_custom_target(kpx_symbol_fixtures DEPENDS ${kpx_sym_outputs})
add_dependencies(test_agent_foundation kpx_symbol_fixtures)
target_compile_definitions(test_agent_foundation PRIVATE KPX_SYMBOL_FIXTURES="${kpx_sym_dir}")

# A JVM in a test process of its own: its signal handlers and threads stay
# out of the unit tests, and sanitizer builds skip it.
# The structure table of JDK 25 too, whose monitors name owners by id; its
# cases skip when that JDK is not installed.
set(KPX_JAVA25_HOME "/usr/lib/jvm/temurin-25-jdk-amd64" CACHE PATH "JDK 25 the JVM tests also run on")
foreach(kpx_jdk IN ITEMS build 25)
  if(kpx_jdk STREQUAL "build")
    set(kpx_jvm_test test_agent_foundation_jvm)
    set(kpx_jvm_home "${WOX_JAVA_HOME}")
    set(kpx_owner_ids 0)
  else()
    set(kpx_jvm_test test_agent_foundation_jvm25)
    set(kpx_jvm_home "${KPX_JAVA25_HOME}")
    set(kpx_owner_ids 1)
  endif()
  add_executable(${kpx_jvm_test}
    "${CMAKE_SOURCE_DIR}/agent/foundation/tests/jvm/VMStructsJvmTest.cpp"
    "${CMAKE_SOURCE_DIR}/agent/foundation/tests/LogCapture.cpp")
  target_link_libraries(${kpx_jvm_test} PRIVATE kpx_core GTest::gtest GTest::gtest_main)
  target_include_directories(${kpx_jvm_test} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${kpx_jvm_test} PRIVATE
    KPX_LIBJVM="${kpx_jvm_home}/lib/server/libjvm.so" KPX_OWNER_IDS=${kpx_owner_ids})
  gtest_discover_tests(${kpx_jvm_test} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS nosan TIMEOUT 300)
endforeach()
