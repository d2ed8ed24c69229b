; Check mode: every read of a derived count is compared, where it is read, with
; the plain counter it replaces, which stays; each derivation named. The
; derivations switched off leave the counters and compare nothing, and one
; broken on purpose reads one too many.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-check -S %S/pending.ll \
; RUN:   | FileCheck %s
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-check -S %S/pending.ll \
; RUN:   -zun-metering-derive-guarded-blocks=false -zun-metering-derive-exits=false \
; RUN:   -zun-metering-derive-variable-webs=false -zun-metering-derive-induction-variables=false \
; RUN:   -zun-metering-derive-twin-variables=false -zun-metering-derive-distances=false \
; RUN:   | FileCheck %s --check-prefix=NONE
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-check -S %S/pending.ll \
; RUN:   -zun-metering-break-derivation=exits | FileCheck %s --check-prefix=BROKEN

; CHECK-DAG:   @zun.check.induction-variables = private
; CHECK-DAG:   @zun.check.variable-webs = private
; CHECK-LABEL: define void @loop(
; CHECK:       zun.settle:
; CHECK:         [[TRIPS:%.*]] = call i64 @llvm.umax.i64(i64 %n, i64 1)
; CHECK:         call void @__check_count(i64 [[TRIPS]], i64 [[PLAIN:%.*]], ptr @zun.check.loop, ptr @zun.check.exits)
; CHECK:         mul i64 [[TRIPS]],
; CHECK-LABEL: define void @row(
; CHECK:         call void @__check_count({{.*}}, ptr @zun.check.row, ptr @zun.check.guarded-blocks)
; CHECK-LABEL: define void @insertion(
; CHECK:       shift:
; CHECK:         add i64 %zun.count{{[0-9]*}}.{{[0-9]+}}, 1
; CHECK:       zun.settle:
; CHECK:         call void @__check_count({{.*}}, ptr @zun.check.insertion, ptr @zun.check.distances)
; CHECK-LABEL: define i64 @fill(
; CHECK:         call void @__check_count({{.*}}, ptr @zun.check.fill, ptr @zun.check.twin-variables)

; NONE-NOT:    @__check_count(

; BROKEN-LABEL: define void @loop(
; BROKEN:         [[TRIPS:%.*]] = call i64 @llvm.umax.i64(i64 %n, i64 1)
; BROKEN:         [[WRONG:%.*]] = add i64 [[TRIPS]], 1
; BROKEN:         call void @__check_count(i64 [[WRONG]], i64 {{%.*}}, ptr @zun.check.loop, ptr @zun.check.exits)

; Which derivation gave each count, in any build.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-print-derivations \
; RUN:   -disable-output %S/pending.ll 2>&1 | sort -u | FileCheck %s --check-prefix=PRINT
; PRINT: zun-metering: fill: twin-variables
; PRINT: zun-metering: insertion: distances
; PRINT: zun-metering: loop: exits
; PRINT: zun-metering: row: guarded-blocks
