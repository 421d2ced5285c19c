# The start-up steps in-process: command line, fonts, icon, resource folder, the fatal path and
# the order around the splash and the loop; the instance channel and the quit signals.
velmora_test(test_startup SOURCES test_startup.cpp LIBS velmora_app LABELS unit app)
