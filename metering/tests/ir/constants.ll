; Costs and constants depend on the code alone: moving or renaming the source
; file changes none, while the same code in another function or place gets a
; constant of its own.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-print-charges -disable-output %s 2> %t.here
; RUN: sed -e 's|^source_filename = .*|source_filename = "/elsewhere/renamed.c"|' -e 's|^; ModuleID = .*||' %s \
; RUN:   | opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-print-charges -disable-output 2> %t.there
; RUN: diff %t.here %t.there
; RUN: FileCheck %s < %t.here

; CHECK:     zun-metering: first block 0 cost 1 constant [[FIRST:0x[0-9a-f]+]]
; CHECK-NOT: [[FIRST]]
; CHECK:     zun-metering: first block 1 cost 1 constant [[SECOND:0x[0-9a-f]+]]
; CHECK-NOT: [[FIRST]]
; CHECK-NOT: [[SECOND]]
; CHECK:     zun-metering: second block 0 cost 1

source_filename = "metering/tests/ir/constants.c"

define void @first(ptr %p) {
entry:
  store i32 1, ptr %p
  br label %next
next:
  store i32 1, ptr %p
  ret void
}

define void @second(ptr %p) {
  store i32 1, ptr %p
  ret void
}
