# The dictation formatter, and /generate with both engines; the chat server is an in-process fake.
# test_generate links the application's pipeline to read the answers with the client's own code.
velmora_test(test_dictation_formatter SOURCES test_dictation_formatter.cpp
  LIBS velmora_localcloud LABELS localcloud)
velmora_test(test_generate SOURCES test_generate.cpp
  LIBS velmora_localcloud velmora_pipeline PkgConfig::HTTPLIB LABELS localcloud)
