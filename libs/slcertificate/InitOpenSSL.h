// Start-up of the crypto library: error strings, all ciphers and digests, and
// the default and legacy providers (MD4 and RIPEMD-160 live in the legacy one).
#pragma once

// Safe to call more than once; returns false when the legacy provider could
// not be loaded (the default algorithms stay available).
bool InitOpenSSL();
