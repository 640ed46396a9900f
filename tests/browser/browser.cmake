# A real headless Chromium drives the host installed by the setup tool
# (tests/browser/run), and refuses or starts it under the browsers'
# native-messaging policies (tests/browser/policies). Linux only, on the
# build machine itself. The sanitizer build leaves them out: they run the
# same host through the same protocol, and the end-to-end tests of the host
# already run under the sanitizers there. Without Chromium the harnesses exit
# 77 and CTest reports them skipped.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND NOT ZCB_INSTRUMENTED)
  add_test(NAME browser_e2e COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/run ${CMAKE_BINARY_DIR})
  set_tests_properties(browser_e2e PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 150
    # It measures how fast the host cleans up after a disconnect; a machine
    # busy with other tests would make that measure the machine instead.
    RUN_SERIAL TRUE)
  add_test(NAME browser_policies COMMAND ${CMAKE_SOURCE_DIR}/tests/browser/policies ${CMAKE_BINARY_DIR})
  set_tests_properties(browser_policies PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
