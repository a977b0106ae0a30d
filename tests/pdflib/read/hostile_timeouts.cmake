# Read by ctest after the discovered tests of pdfread_peer_tests (whose names gtest_discover_tests
# leaves in pdfread_peer_tests_TESTS): a reader that loops on a hostile file fails its case within a
# minute instead of stalling the run (a bound that holds on a loaded machine too).
foreach(test IN LISTS pdfread_peer_tests_TESTS)
  if(test MATCHES "HostileFiles")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 60)
  endif()
endforeach()
