# Redaction: the one scrubber for every Story-sources text that may leave the machine, the
# workspace word list it uses, and the story claim filter built on it.
kivo_library(kivo_redaction
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/normalise.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phrase_hasher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_assignments.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_paths.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_regex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_secrets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_unicode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_words.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sha256_batch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/terms.cpp
    ${CMAKE_CURRENT_LIST_DIR}/word_list_index.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_claims.cpp
  LIBS
    PkgConfig::RE2 ICU::uc ICU::i18n OpenSSL::Crypto fmt::fmt nlohmann_json::nlohmann_json
    kivo_base kivo_commands)

kivo_test(kivo_redaction_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/normalise_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/phrase_hasher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_assignments_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_paths_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_regex_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_secrets_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_unicode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/redact_words_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sha256_batch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/terms_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/word_list_index_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/story_claims_test.cpp
  LIBS kivo_redaction PkgConfig::PCRE2 OpenSSL::Crypto)
target_compile_definitions(kivo_redaction_test PRIVATE
  KIVO_REDACTION_TESTDATA="${CMAKE_CURRENT_LIST_DIR}/testdata")
