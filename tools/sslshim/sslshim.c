/*
 * Interposes on libssl calls so that a TLS object made by the web server library can be served by
 * a connection the program has already accepted and handshaken. A constructor resolves libssl's
 * own functions through RTLD_NEXT and reserves an ex-data slot before any call arrives. SSL_set_fd
 * asks the registered claim function whether the socket was handed over and, if so, stores the
 * handover in that slot instead of binding the descriptor. Calls on such an object then skip the
 * handshake, read the buffered plaintext before the handed-over connection, forward everything
 * else to that connection through serving, and release the handover in SSL_free; other objects go
 * straight to libssl.
 */
#define _GNU_SOURCE
#include "sslshim.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdatomic.h>
#include <string.h>

#include <openssl/ssl.h>

#undef SSL_get_peer_certificate

/* The web server library looks the TLS functions up in this library; those
 * below serve its objects through a handed-over connection where there is
 * one, and are the real ones (libssl's, the next in the lookup order)
 * otherwise. */

static int (*real_set_fd)(SSL *, int);
static int (*real_accept)(SSL *);
static int (*real_read)(SSL *, void *, int);
static int (*real_write)(SSL *, const void *, int);
static int (*real_pending)(const SSL *);
static int (*real_get_error)(const SSL *, int);
static int (*real_shutdown)(SSL *);
static void (*real_free)(SSL *);
static const char *(*real_get_version)(const SSL *);
static const SSL_CIPHER *(*real_get_current_cipher)(const SSL *);
static const char *(*real_get_servername)(const SSL *, const int);
static long (*real_ctrl)(SSL *, int, long, void *);

/* NULL until tessera_sslshim_set_claim runs, and while it is NULL every SSL_set_fd goes straight
   to libssl; it is atomic because it may be set on one thread while the library binds sockets on
   others. */
static _Atomic(tessera_tls_claim) claim_handover;
/* The library's handshake calls, served by a handed-over connection and not. */
static atomic_ulong accepts_handed_over;
static atomic_ulong accepts_own;
/* Where a library object keeps its handed-over connection. */
static int handover_index = -1;

/* Runs when the library is loaded, so the pointers and the slot are ready before the first TLS
   call; the slot is reserved once for the whole process. */
__attribute__((constructor)) static void find_real_functions(void)
{
    real_set_fd = (int (*)(SSL *, int))dlsym(RTLD_NEXT, "SSL_set_fd");
    real_accept = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_accept");
    real_read = (int (*)(SSL *, void *, int))dlsym(RTLD_NEXT, "SSL_read");
    real_write = (int (*)(SSL *, const void *, int))dlsym(RTLD_NEXT, "SSL_write");
    real_pending = (int (*)(const SSL *))dlsym(RTLD_NEXT, "SSL_pending");
    real_get_error = (int (*)(const SSL *, int))dlsym(RTLD_NEXT, "SSL_get_error");
    real_shutdown = (int (*)(SSL *))dlsym(RTLD_NEXT, "SSL_shutdown");
    real_free = (void (*)(SSL *))dlsym(RTLD_NEXT, "SSL_free");
    real_get_version = (const char *(*)(const SSL *))dlsym(RTLD_NEXT, "SSL_get_version");
    real_get_current_cipher = (const SSL_CIPHER *(*)(const SSL *))dlsym(RTLD_NEXT, "SSL_get_current_cipher");
    real_get_servername = (const char *(*)(const SSL *, const int))dlsym(RTLD_NEXT, "SSL_get_servername");
    real_ctrl = (long (*)(SSL *, int, long, void *))dlsym(RTLD_NEXT, "SSL_ctrl");
    /* No new, dup or free callbacks are registered, so OpenSSL never frees the stored handover
       itself; that is left to SSL_free below. */
    handover_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
}

void tessera_sslshim_set_claim(tessera_tls_claim claim)
{
    atomic_store(&claim_handover, claim);
}

static struct tessera_tls_handover *handover_of(const SSL *s)
{
    if (s == NULL || handover_index < 0)
        return NULL;
    return (struct tessera_tls_handover *)SSL_get_ex_data(s, handover_index);
}

/* The connection that serves s. */
static SSL *serving(const SSL *s)
{
    struct tessera_tls_handover *handover = handover_of(s);
    return handover != NULL ? handover->ssl : (SSL *)s;
}

int SSL_set_fd(SSL *s, int fd)
{
    tessera_tls_claim claim = atomic_load(&claim_handover);
    /* The claim is asked only for an object that has no handover yet, so binding the same object
       again passes the descriptor to libssl. */
    struct tessera_tls_handover *handover = claim != NULL && handover_of(s) == NULL ? claim(fd) : NULL;
    if (handover == NULL)
        return real_set_fd(s, fd);
    /* If the handover cannot be stored, it is released at once and 0 is returned, leaving the
       object neither bound to fd nor handed over. */
    if (SSL_set_ex_data(s, handover_index, handover) != 1) {
        handover->release(handover);
        return 0;
    }
    return 1;
}

int SSL_accept(SSL *s)
{
    /* A handed-over connection has done its handshake. */
    if (handover_of(s) != NULL) {
        atomic_fetch_add(&accepts_handed_over, 1);
        return 1;
    }
    atomic_fetch_add(&accepts_own, 1);
    return real_accept(s);
}

void tessera_sslshim_accepts(unsigned long *handed_over, unsigned long *own)
{
    *handed_over = atomic_load(&accepts_handed_over);
    *own = atomic_load(&accepts_own);
}

int SSL_read(SSL *s, void *buffer, int size)
{
    struct tessera_tls_handover *handover = handover_of(s);
    if (handover == NULL)
        return real_read(s, buffer, size);
    /* Buffered plaintext is served first and never mixed with a connection read in one call: with
       300 bytes buffered, 120 taken and size 100, the call copies 100 and taken becomes 220; the
       next copies the last 80, and only then do reads reach the gate's connection. */
    size_t left = handover->read_ahead_length - handover->read_ahead_taken;
    if (left > 0 && size > 0) {
        size_t n = left < (size_t)size ? left : (size_t)size;
        memcpy(buffer, handover->read_ahead + handover->read_ahead_taken, n);
        handover->read_ahead_taken += n;
        return (int)n;
    }
    return real_read(handover->ssl, buffer, size);
}

int SSL_write(SSL *s, const void *buffer, int size)
{
    return real_write(serving(s), buffer, size);
}

int SSL_pending(const SSL *s)
{
    struct tessera_tls_handover *handover = handover_of(s);
    if (handover == NULL)
        return real_pending(s);
    size_t left = handover->read_ahead_length - handover->read_ahead_taken;
    /* Counts buffered bytes plus what libssl holds on the handed-over connection, capped at
       INT_MAX because the sum is computed in size_t. */
    size_t total = left + (size_t)real_pending(handover->ssl);
    return total > (size_t)INT_MAX ? INT_MAX : (int)total;
}

int SSL_get_error(const SSL *s, int result)
{
    return real_get_error(serving(s), result);
}

int SSL_shutdown(SSL *s)
{
    return real_shutdown(serving(s));
}

void SSL_free(SSL *s)
{
    struct tessera_tls_handover *handover = handover_of(s);
    if (handover != NULL) {
        SSL_set_ex_data(s, handover_index, NULL);
        handover->release(handover);
    }
    real_free(s);
}

const char *SSL_get_version(const SSL *s)
{
    return real_get_version(serving(s));
}

const SSL_CIPHER *SSL_get_current_cipher(const SSL *s)
{
    return real_get_current_cipher(serving(s));
}

const char *SSL_get_servername(const SSL *s, const int type)
{
    return real_get_servername(serving(s), type);
}

long SSL_ctrl(SSL *s, int command, long number, void *argument)
{
    return real_ctrl(serving(s), command, number, argument);
}

/* OpenSSL 3 offers this one only as a macro of SSL_get1_peer_certificate. */
X509 *SSL_get_peer_certificate(const SSL *s)
{
    /* The caller gets its own reference to free, as with SSL_get1_peer_certificate; the #undef at
       the top lets this function take the macro's name. */
    return SSL_get1_peer_certificate(serving(s));
}
