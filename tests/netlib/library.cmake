# The network library on one station (each test case in its own process and its own
# loopback network), and netprobe processes finding each other over loopback UDP.
add_executable(netlib_test
  netlib_bridge_test.cpp
  netlib_ipx_test.cpp
  netlib_netbios_test.cpp
  netlib_facade_test.cpp
  netlib_nodes_test.cpp)
target_link_libraries(netlib_test PRIVATE netlib GTest::gtest_main)
gtest_discover_tests(netlib_test PROPERTIES LABELS tsan TIMEOUT 60)

# Stations as separate netprobe processes: over IPX and over NetBIOS, 2, 3 and 8 of
# them, sending to each node and by broadcast, and a key that ends the search.
if(TARGET netprobe)
  foreach(transport ipx netbios)
    foreach(stations 2 3 8)
      add_test(NAME netprobe_${transport}_${stations}
               COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netprobe_test.sh $<TARGET_FILE:netprobe> ${transport} ${stations} each)
      set_tests_properties(netprobe_${transport}_${stations} PROPERTIES LABELS tsan TIMEOUT 90)
    endforeach()
    add_test(NAME netprobe_${transport}_broadcast
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netprobe_test.sh $<TARGET_FILE:netprobe> ${transport} 3 broadcast)
    add_test(NAME netprobe_${transport}_key
             COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netprobe_test.sh $<TARGET_FILE:netprobe> ${transport} 2 key)
    set_tests_properties(netprobe_${transport}_broadcast netprobe_${transport}_key PROPERTIES LABELS tsan TIMEOUT 90)
  endforeach()
  add_test(NAME netprobe_bad_settings
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netprobe_test.sh $<TARGET_FILE:netprobe> ipx 1 settings)
  set_tests_properties(netprobe_bad_settings PROPERTIES LABELS tsan TIMEOUT 60)
endif()
