/* The entry points that the driver script binds as perl subroutines
 * (DynaLoader::dl_install_xsub): each takes no perl arguments, reads its
 * parameters from the environment, and returns nothing. */
#include "EXTERN.h"
#include "perl.h"
#include "XSUB.h"

/* Bridges perl's calling convention to plain C: each generated wrapper sets up the perl stack,
   runs one void function and returns an empty list. A body therefore has no return value through
   which to tell perl of a failure. */
void kestrine_get_env(void);
void kestrine_stream_env(void);
void kestrine_send_env(void);
void kestrine_seek_env(void);
void kestrine_shuffle_env(void);
void kestrine_repeat_env(void);
void kestrine_speed_env(void);
void kestrine_sendto_env(void);
void kestrine_test(void);

/* dXSARGS must come first, since it takes the argument mark off the perl stack and declares the
   variables that XSRETURN_EMPTY uses. The prototype with default visibility keeps the symbol
   findable by name when the library is built with hidden visibility. */
#define KESTRINE_XSUB(name, body)                                  \
  __attribute__((visibility("default"))) void name(pTHX_ CV* cv); \
  void name(pTHX_ CV* cv) {                                        \
    dXSARGS;                                                       \
    PERL_UNUSED_VAR(cv);                                           \
    PERL_UNUSED_VAR(items);                                        \
    body();                                                        \
    XSRETURN_EMPTY;                                                \
  }

KESTRINE_XSUB(adapter_get_env, kestrine_get_env)
KESTRINE_XSUB(adapter_stream_env, kestrine_stream_env)
KESTRINE_XSUB(adapter_send_env, kestrine_send_env)
KESTRINE_XSUB(adapter_seek_env, kestrine_seek_env)
KESTRINE_XSUB(adapter_shuffle_env, kestrine_shuffle_env)
KESTRINE_XSUB(adapter_repeat_env, kestrine_repeat_env)
KESTRINE_XSUB(adapter_speed_env, kestrine_speed_env)
KESTRINE_XSUB(adapter_sendto_env, kestrine_sendto_env)
KESTRINE_XSUB(adapter_test, kestrine_test)
