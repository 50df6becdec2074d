# tolvane-admin doctor's readers of certificate and key files and of
# block-list entries, on any bytes.
tolvane_fuzz_target(doctor_tls_fuzz SOURCES doctor_tls_fuzz.cpp LIBS tolvane_admin)
