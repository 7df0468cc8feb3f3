# The settings test compares the scrambled built-in manifest URL with the configured clear text.
target_compile_definitions(tst_servicesettings PRIVATE ZENTROVA_TEST_MANIFEST_URL="${ZENTROVA_MANIFEST_URL}")
