// The WAL's writes gathered into one.
//
// The engine adds each page to the WAL with two writes of its own (the
// frame's header, then the page), one system call each, so a commit of a
// group of scans makes some hundreds of calls into the kernel before its one
// sync. A connection opened on this file layer keeps the writes of its WAL
// that follow one another in memory and hands them to the file as one write
// when anything else is asked of it: a sync, a read, a size, a truncation, a
// file control or its close. Writes elsewhere in the file, other files, and
// everything but the WAL's writes pass straight to the default layer.
//
// Only for a connection that commits with synchronous=FULL (the writer): its
// sync at each commit hands the writes over before the commit can be seen by
// any other connection, so a commit is on disk and readable exactly as
// before. A connection committing without a sync would let others see a
// commit whose pages are still gathered here.
#pragma once

namespace kestov {

// The layer's name, for sqlite3_open_v2.
inline constexpr const char* WAL_GATHERING_LAYER = "kestov-wal";

// Registers the layer beside the engine's default; once per process, before
// the first connection is opened. A failure leaves it unregistered, and a
// connection asking for it then fails to open.
void install_wal_write_gathering();

}  // namespace kestov
