# The settings test compares the scrambled built-in manifest URL with the configured clear text.
target_compile_definitions(tst_servicesettings PRIVATE ZENTROVA_TEST_MANIFEST_URL="${ZENTROVA_MANIFEST_URL}")
# The forced-update run tests put a real executable of another version into a leftover backup.
add_dependencies(tst_forceupdaterunrecovery zv_pe_fixtures)
target_compile_definitions(tst_forceupdaterunrecovery PRIVATE ZENTROVA_PE_FIXTURES="${ZENTROVA_PE_FIXTURES}")
