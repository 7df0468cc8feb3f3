# The user-facing failures test also runs the local update endpoint.
if(TARGET tst_e2euserfailures AND TARGET zv_endpoint)
    target_compile_definitions(tst_e2euserfailures PRIVATE ZENTROVA_ENDPOINT_PROGRAM="$<TARGET_FILE:zv_endpoint>")
    add_dependencies(tst_e2euserfailures zv_endpoint)
endif()
