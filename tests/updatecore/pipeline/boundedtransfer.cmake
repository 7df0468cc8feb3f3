# The resolver stand-in that network tests preload (tests/lookupshim): names whose lookup hangs
# for good and a name with an IPv6 and an IPv4 address, without any name server.
add_library(zv_lookupshim MODULE ${CMAKE_CURRENT_SOURCE_DIR}/lookupshim/hanginglookup.cpp)
target_link_libraries(zv_lookupshim PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(zv_lookupshim PROPERTIES PREFIX "")
if(TARGET tst_boundedtransfer)
    add_dependencies(tst_boundedtransfer zv_lookupshim)
    set_property(TEST tst_boundedtransfer APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:zv_lookupshim>")
endif()
