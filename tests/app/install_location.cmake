# The install-location check over the scripted install location and recorded message boxes, on a
# temporary folder; the log uploads its failures request go to the storage stand-in.
velmora_test(test_install_location SOURCES test_install_location.cpp
  LIBS velmora_app PkgConfig::HTTPLIB LABELS unit app)
