// The WAL's writes gathered into one.
//
// The engine adds each page to the WAL with two writes of its own (the
// frame's header, then the page), one system call each, so a commit of a
// group of scans makes some hundreds of calls into the kernel before its one
// sync. Installed as the engine's default file layer, this layer keeps the
// writes of a WAL file that follow one another in memory and hands them to
// the file as one write when anything else is asked of it: a sync (so that a
// commit is on disk exactly as before), a read, a size, a truncation, a file
// control or its close. Writes elsewhere in the file, other files, and
// everything but the WAL's writes pass straight to the default layer.
#pragma once

namespace kestov {

// Makes the gathering layer the engine's default; once per process, before
// the first connection is opened. A failure leaves the default as it was.
void install_wal_write_gathering();

}  // namespace kestov
