# Whole-system tests that start Kestrad with the resolver stand-in preloaded.
foreach(test_name tst_e2eservicestop tst_e2ehostilenetwork)
    if(TARGET ${test_name} AND TARGET zv_lookupshim)
        target_compile_definitions(${test_name} PRIVATE ZENTROVA_LOOKUP_SHIM="$<TARGET_FILE:zv_lookupshim>")
        add_dependencies(${test_name} zv_lookupshim)
    endif()
endforeach()
