# The local cloud's state on disk: the SQLite store, the signing key of its ID tokens and the
# certificate authority behind its TLS.
target_sources(velmora_localcloud PRIVATE store.cpp private_files.cpp local_ca.cpp id_tokens.cpp)
