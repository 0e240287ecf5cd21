/*
 * MediaRemote: the now-playing service over MPRIS players on the session bus.
 *
 * A C interface meant to be opened at run time (dlopen) and looked up by
 * name. Asynchronous calls do their bus work on the library's own thread and
 * hand their answer to a completion that runs on the caller's queue (or on
 * the library's thread when the queue is NULL). Values passed to a
 * completion live only until it returns.
 *
 * Clients are the org.mpris.MediaPlayer2.* players. A client's bundle
 * identifier is its desktop entry id (DesktopEntry, else the last part of
 * the bus name). A player whose bus name carries an ".instance..." suffix
 * gets "<entry id>.instance..." as its identifier, so that several instances
 * of one program stay apart: each is a session of its own and the target of
 * its own commands. Players have no parent application. A player that lets a
 * read or a command time out (a frozen app) is left out of every list, and
 * no call waits for it, until it answers again; a process that watches for
 * notifications keeps asking it, and ApplicationChanged follows each such
 * change from any process of the session.
 */
#ifndef MEDIAREMOTE_H
#define MEDIAREMOTE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A serial queue owned by the caller: `async` runs `work(arg)` later, in
 * order, on the queue's thread. */
typedef struct MRDispatchQueue MRDispatchQueue;
struct MRDispatchQueue {
  void (*async)(MRDispatchQueue* queue, void (*work)(void* arg), void* arg);
};

/* A value of a now-playing info dictionary. */
typedef enum MRValueKind {
  MRValueNull,
  MRValueBool,   /* integer: 0 or 1 */
  MRValueInt,    /* integer */
  MRValueDouble, /* number */
  MRValueString, /* bytes/length: UTF-8 */
  MRValueData,   /* bytes/length */
  MRValueDate,   /* number: seconds since 1970-01-01 UTC */
  MRValueURL,    /* bytes/length: the absolute address */
  MRValueArray,  /* items[0..length) */
  MRValueDict,   /* items[0..2*length): key, value, key, value... */
  MRValueOther,  /* a value without a plain form; bytes: its description */
} MRValueKind;

typedef struct MRValue MRValue;
struct MRValue {
  MRValueKind kind;
  int64_t integer;
  double number;
  const char* bytes;
  size_t length;
  const MRValue* items;
};

/* Keys of the now-playing info dictionary. */
#define MR_INFO_TITLE "Title"
#define MR_INFO_ARTIST "Artist"
#define MR_INFO_ALBUM "Album"
#define MR_INFO_COMPOSER "Composer"
#define MR_INFO_GENRE "Genre"
#define MR_INFO_DURATION "Duration"
#define MR_INFO_ELAPSED_TIME "ElapsedTime"
#define MR_INFO_TIMESTAMP "Timestamp"
#define MR_INFO_PLAYBACK_RATE "PlaybackRate"
#define MR_INFO_TRACK_NUMBER "TrackNumber"
#define MR_INFO_ARTWORK_DATA "ArtworkData"
#define MR_INFO_ARTWORK_MIME_TYPE "ArtworkMIMEType"
#define MR_INFO_SHUFFLE_MODE "ShuffleMode"
#define MR_INFO_REPEAT_MODE "RepeatMode"
#define MR_INFO_CONTENT_ITEM_IDENTIFIER "ContentItemIdentifier"
#define MR_INFO_SUPPORTS_FAST_FORWARD_15 "SupportsFastForward15Seconds"
#define MR_INFO_SUPPORTS_REWIND_15 "SupportsRewind15Seconds"
#define MR_INFO_SERVICE_IDENTIFIER "ServiceIdentifier"

/* Commands. */
enum {
  MRCommandPlay = 0,
  MRCommandPause = 1,
  MRCommandTogglePlayPause = 2,
  MRCommandStop = 3,
  MRCommandNextTrack = 4,
  MRCommandPreviousTrack = 5,
  MRCommandAdvanceShuffleMode = 6,
  MRCommandAdvanceRepeatMode = 7,
  MRCommandBeginFastForward = 8,
  MRCommandEndFastForward = 9,
  MRCommandBeginRewind = 10,
  MRCommandEndRewind = 11,
  MRCommandRewind15Seconds = 12,
  MRCommandFastForward15Seconds = 13,
};

/* Playback states. */
enum {
  MRPlaybackStateUnknown = 0,
  MRPlaybackStatePlaying = 1,
  MRPlaybackStatePaused = 2,
  MRPlaybackStateStopped = 3,
};

/* Shuffle modes: 1 off, 3 on. Repeat modes: 1 off, 2 one track, 3 all. */

/* Status codes of a command completion. */
enum {
  MRSendCommandErrorNone = 0,
  MRSendCommandErrorNoSuchPlayer = 1,
  MRSendCommandErrorNotSupported = 2,
  MRSendCommandErrorFailed = 3,
};

/* Notification kinds. ApplicationChanged also follows every change of the
 * override below, from any process of the session. ConnectionLost comes
 * once when the session bus cannot be reached or goes away; nothing is
 * reported after it. */
enum {
  MRNotificationInfoChanged = 1,
  MRNotificationIsPlayingChanged = 2,
  MRNotificationApplicationChanged = 3,
  MRNotificationConnectionLost = 4,
};

typedef struct MRNowPlayingClient MRNowPlayingClient; /* lives as long as the process */
typedef struct MROrigin MROrigin;
typedef struct MRPlayerPath MRPlayerPath; /* lives as long as the process */

typedef void (*MRInfoCallback)(const MRValue* info, void* context); /* a dictionary */
typedef void (*MRPIDCallback)(int pid, void* context);
typedef void (*MRClientCallback)(const MRNowPlayingClient* client, void* context);
typedef void (*MRClientsCallback)(const MRNowPlayingClient* const* clients, size_t count,
                                  void* context);
typedef void (*MRBoolCallback)(bool value, void* context);
typedef void (*MRStateCallback)(int state, void* context);
typedef void (*MRCommandCallback)(int error, const char* const* statuses, size_t count,
                                  void* context);
typedef void (*MRNotificationCallback)(int kind, void* context);

/* Commands and settings for the current now-playing application. */
bool MRMediaRemoteSendCommand(int command, const MRValue* options);
void MRMediaRemoteSetPlaybackSpeed(double speed);
void MRMediaRemoteSetElapsedTime(double seconds);
void MRMediaRemoteSetShuffleMode(int mode);
void MRMediaRemoteSetRepeatMode(int mode);

/* One registration at a time; a new one replaces the previous. */
void MRMediaRemoteRegisterForNowPlayingNotifications(MRDispatchQueue* queue,
                                                     MRNotificationCallback callback,
                                                     void* context);
void MRMediaRemoteUnregisterForNowPlayingNotifications(void);

/* The current now-playing application. */
void MRMediaRemoteGetNowPlayingApplicationPID(MRDispatchQueue* queue, MRPIDCallback callback,
                                              void* context);
void MRMediaRemoteGetNowPlayingClient(MRDispatchQueue* queue, MRClientCallback callback,
                                      void* context);
void MRMediaRemoteGetNowPlayingInfo(MRDispatchQueue* queue, MRInfoCallback callback, void* context);
void MRMediaRemoteGetNowPlayingApplicationIsPlaying(MRDispatchQueue* queue, MRBoolCallback callback,
                                                    void* context);

/* Every client, in bus-name order. */
void MRMediaRemoteGetNowPlayingClients(MRDispatchQueue* queue, MRClientsCallback callback,
                                       void* context);
const char* MRNowPlayingClientGetBundleIdentifier(const MRNowPlayingClient* client);
const char* MRNowPlayingClientGetParentAppBundleIdentifier(const MRNowPlayingClient* client);
int MRNowPlayingClientGetProcessIdentifier(const MRNowPlayingClient* client);

/* Per player. */
const MROrigin* MRMediaRemoteGetLocalOrigin(void);
const MRPlayerPath* MRNowPlayingPlayerPathCreate(const MROrigin* origin,
                                                 const MRNowPlayingClient* client,
                                                 const void* player);
void MRMediaRemoteGetNowPlayingInfoForPlayer(const MRPlayerPath* path, bool with_artwork,
                                             MRDispatchQueue* queue, MRInfoCallback callback,
                                             void* context);
void MRMediaRemoteGetPlaybackStateForPlayer(const MRPlayerPath* path, MRDispatchQueue* queue,
                                            MRStateCallback callback, void* context);
bool MRMediaRemoteSendCommandToApp(int command, const MRValue* options, const MROrigin* origin,
                                   const char* bundle_identifier, int flags, MRDispatchQueue* queue,
                                   MRCommandCallback completion, void* context);
bool MRMediaRemoteSendCommandToPlayer(int command, const MRValue* options, const MRPlayerPath* path,
                                      int flags, MRDispatchQueue* queue,
                                      MRCommandCallback completion, void* context);

/* The per-user override of the now-playing application: while it is enabled
 * and names an application that has a client, that client is the current
 * now-playing application for every process of the user's session. */
void MRMediaRemoteSetNowPlayingApplicationOverrideEnabled(bool enabled);
void MRMediaRemoteSetOverriddenNowPlayingApplication(const char* bundle_identifier);

#ifdef __cplusplus
}
#endif

#endif
