/* The web server library's TLS connections whose handshake the program has
 * run itself. The HTTPS server's head gate accepts every connection, runs
 * its handshake and reads its request head, and only then hands the socket
 * to the library. The library then makes a TLS object of its own for the
 * socket; the shim (which the library's lookups of the TLS functions reach
 * first) serves that object through the gate's: the bytes the gate read come
 * first, everything else is the gate's connection. */
#ifndef TESSERA_SSLSHIM_H
#define TESSERA_SSLSHIM_H

#include <stddef.h>

#include <openssl/ssl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A connection handed over with its handshake done. */
struct tessera_tls_handover {
    SSL *ssl;                         /* the gate's connection */
    const unsigned char *read_ahead;  /* plaintext the gate read already */
    size_t read_ahead_length;
    size_t read_ahead_taken;          /* of it, what the library has read */
    /* Frees the connection (the shim calls it once, when the library frees
     * its own object). */
    void (*release)(struct tessera_tls_handover *handover);
};

/* The connection handed over on the socket fd, which the caller owns from
 * then on; NULL for a socket that was not handed over. */
typedef struct tessera_tls_handover *(*tessera_tls_claim)(int fd);

/* Sets the function through which the shim asks, whenever the library ties
 * a TLS object to a socket, whether the socket was handed over. */
void tessera_sslshim_set_claim(tessera_tls_claim claim);

/* The library's SSL_accept calls so far: on an object whose socket was
 * handed over (SSL_set_fd came first, as the hand-over expects), and on any
 * other. */
void tessera_sslshim_accepts(unsigned long *handed_over, unsigned long *own);

#ifdef __cplusplus
}
#endif

#endif
