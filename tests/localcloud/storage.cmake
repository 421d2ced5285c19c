# The local cloud's storage parts in-process: the SQLite store, the ID tokens and the local CA
# (with a real TLS handshake against the files it writes).
velmora_test(test_localcloud_store SOURCES test_localcloud_store.cpp
  LIBS velmora_localcloud LABELS localcloud)
velmora_test(test_id_tokens SOURCES test_id_tokens.cpp
  LIBS velmora_localcloud LABELS localcloud)
velmora_test(test_local_ca SOURCES test_local_ca.cpp
  LIBS velmora_localcloud LABELS localcloud)
