# The native modules' wrapper run-time and random generator, in an embedded interpreter.
tolvane_unit_test(modules_test SOURCES modules_test.cpp LIBS tolvane_modules)
