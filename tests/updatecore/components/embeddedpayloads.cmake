# Test programs with their own payload sets: a real executable as the uninstaller (2203) and an
# empty resource (2201); the notifier's (2202) is missing.
add_executable(zv_payload_program ${CMAKE_CURRENT_LIST_DIR}/payloadprogram.cpp)
set(zentrova_empty_payload ${CMAKE_CURRENT_BINARY_DIR}/empty_payload.bin)
file(WRITE ${zentrova_empty_payload} "")

zentrova_embed_resource(TARGET tst_embeddedpayloads ID 2201 FILE ${zentrova_empty_payload})
zentrova_embed_resource(TARGET tst_embeddedpayloads ID 2203 PROGRAM zv_payload_program)
target_compile_definitions(tst_embeddedpayloads PRIVATE ZV_PAYLOAD_PROGRAM="$<TARGET_FILE:zv_payload_program>")

zentrova_embed_resource(TARGET tst_uninstallerprovisioning ID 2203 PROGRAM zv_payload_program)
foreach(test tst_uninstallerprovisioning tst_uninstallerfallback)
    target_compile_definitions(${test} PRIVATE ZV_PAYLOAD_PROGRAM="$<TARGET_FILE:zv_payload_program>")
    add_dependencies(${test} zv_payload_program)
endforeach()
