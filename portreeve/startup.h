// The program entry of the proxy: FIPS check, command line, configuration sources, validation,
// the handler, the optional debug listener, signal handling and the listeners.
#pragma once

namespace portreeve {

// Runs the proxy; returns the exit status (most failures end the process directly).
int Main(int argc, char** argv);

// When the host runs in FIPS mode, switches the cryptography to OpenSSL's FIPS provider; a host
// in FIPS mode without a usable provider ends the process with status 1.
void requireFIPSBackend();

}  // namespace portreeve
