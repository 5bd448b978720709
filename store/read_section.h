// ReadSection: a read-side section of the snapshot holders' reclamation.
// A holder closes a displaced reader only after every section that was open
// when the reader was taken out of use has ended, so a reader loaded inside a
// section stays mapped until the section ends, however long that is.
//
// SnapshotHolder::Get and Len run inside one; tests hold one to stand for a
// lookup that is slow or preempted. Sections nest and cost a few
// instructions. A section begins and ends on one thread, and that thread must
// not close or reap a holder while it is open (it would wait for itself).
#pragma once

namespace store {

class ReadSection {
 public:
  ReadSection();
  ~ReadSection();
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};

// The same section as two calls, for callers that cannot scope it to a
// block (the C library's read scopes). Each Enter needs its Exit on the
// same thread.
void EnterReadSection();
void ExitReadSection();
// Whether the calling thread is inside a section.
bool InReadSection();

}  // namespace store
