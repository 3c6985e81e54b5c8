# The system interfaces (supervisor, configuration, diagnostic, network, WLAN, modem,
# head-unit adapter): headers with their stubs and service bases, and one library of the
# records and events that they carry. The record library needs no framework flavour.
add_library(tarn_system_records STATIC
  NadTypes.cpp
  NadEvents.cpp
  SystemRegistrations.cpp)
tarn_target_defaults(tarn_system_records)
target_include_directories(tarn_system_records PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarn_system_records PUBLIC tarn_event tarn_bt)

target_link_libraries(tarn_proxies INTERFACE tarn_system_records)
target_link_libraries(tarn_proxies_boost INTERFACE tarn_system_records)

tarn_add_test(proxies_test LABEL proxies
  SOURCES
    test/InterfaceNamesTest.cpp
    test/RecordsTest.cpp
  LIBS tarn_proxies tarn_fake_service)
