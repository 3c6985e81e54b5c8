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

# The system stubs' methods, compiled once per framework flavour instead of in every file that
# calls them (their headers declare the instantiations extern).
set(TARN_SYSTEM_STUBS NadAdapterProxy.cpp ConfigurationProxy.cpp DiagnosticProxy.cpp HuAdapterProxy.cpp
  NetConfProxy.cpp WlanConfProxy.cpp VigiluxProxy.cpp)
add_library(tarn_system_stubs STATIC ${TARN_SYSTEM_STUBS})
tarn_target_defaults(tarn_system_stubs)
target_link_libraries(tarn_system_stubs PUBLIC tarn_armi tarn_system_records)
add_library(tarn_system_stubs_boost STATIC ${TARN_SYSTEM_STUBS})
tarn_target_defaults(tarn_system_stubs_boost)
target_link_libraries(tarn_system_stubs_boost PUBLIC tarn_armi_boost tarn_system_records)

target_link_libraries(tarn_proxies INTERFACE tarn_system_records tarn_system_stubs)
target_link_libraries(tarn_proxies_boost INTERFACE tarn_system_records tarn_system_stubs_boost)

tarn_add_test(proxies_test LABEL proxies
  SOURCES
    test/InterfaceNamesTest.cpp
    test/RecordsTest.cpp
  LIBS tarn_proxies tarn_fake_service)
