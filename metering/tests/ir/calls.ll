; Charges around calls in the default mode: a local callee's entry charge made
; by its callers, flushes that find the accumulators empty after a commit, and
; constants of flushes inside loops.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -S %s | FileCheck %s

declare void @callee()
declare i32 @__gxx_personality_v0(...)

; CHECK: @zun.constant.[[HEX:[0-9a-f]+]] = private constant i64

; Called only directly, by metered code: the callers make its entry charge.
; CHECK-LABEL: define internal void @leaf(
; CHECK-SAME:    [[LEAF:#[0-9]+]]
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         notail call void @__commit_tls()
define internal void @leaf(ptr %p) {
  store i32 1, ptr %p
  store i32 2, ptr %p
  ret void
}

; The first flush adds its own 2 and the callee's 2. A call of the module's
; own returns through a commit, so the next block's flush sets the
; accumulators, both in one store; a store in between keeps the addition.
; CHECK-LABEL: define void @thrice(
; CHECK:         [[A:%.*]] = call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NEXT:    [[S:%.*]] = getelementptr inbounds i8, ptr [[A]], i64 8
; CHECK-NEXT:    [[F:%.*]] = load i64, ptr [[A]]
; CHECK-NEXT:    add i64 [[F]], 4
; CHECK:         call void @leaf(
; CHECK:       second:
; CHECK-NEXT:    [[B:%.*]] = call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NEXT:    store <2 x i64> <i64 4, i64 {{-?[0-9]+}}>, ptr [[B]], align 8
; CHECK-NEXT:    call void @leaf(
; CHECK:       third:
; CHECK:         add i64 {{%.*}}, 3
; CHECK:         call void @leaf(
define void @thrice(ptr %p) {
entry:
  store i32 0, ptr %p
  call void @leaf(ptr %p)
  br label %second
second:
  call void @leaf(ptr %p)
  store i32 3, ptr %p
  br label %third
third:
  call void @leaf(ptr %p)
  ret void
}

; Called where the caller has nothing of its own pending: it keeps its entry
; charge rather than give the call a flush of its own.
; CHECK-LABEL: define internal void @lonely(
; CHECK:         add i64 {{%.*}}, 1
; CHECK:         notail call void @__commit_tls()
define internal void @lonely(ptr %p) {
  store i32 1, ptr %p
  ret void
}

define void @calls_lonely(ptr %p) {
  store i32 0, ptr %p
  call void @callee()
  call void @lonely(ptr %p)
  ret void
}

; Its address is taken: it keeps its entry charge.
; CHECK-LABEL: define internal void @taken(
; CHECK:         add i64 {{%.*}}, 1
; CHECK:         notail call void @__commit_tls()
@table = global ptr @taken
define internal void @taken(ptr %p) {
  store i32 1, ptr %p
  ret void
}

; It never returns: it keeps its charge, and its code still shows the metering.
; CHECK-LABEL: define internal void @dies(
; CHECK:         add i64 {{%.*}}, 2
; CHECK:         call void @callee()
define internal void @dies(ptr %p) noreturn {
  store i32 1, ptr %p
  call void @callee()
  unreachable
}

; An external callee may be the host's, which commits nothing: the flush after
; it adds.
; CHECK-LABEL: define void @after_external(
; CHECK:       next:
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0
; CHECK-NEXT:    getelementptr
; CHECK-NEXT:    load i64
; CHECK-NEXT:    add i64
; CHECK:         call void @callee()
define void @after_external(ptr %p) {
entry:
  call void @callee()
  br label %next
next:
  call void @callee()
  store i32 1, ptr %p
  ret void
}

; The normal edge of an invoke returns through the callee's commit; a landing
; pad is entered from the unwinder, and its flush adds what it charges.
; CHECK-LABEL: define void @pad(
; CHECK:       ok:
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0
; CHECK-NEXT:    store <2 x i64> <i64 {{[0-9]+}}, i64 {{-?[0-9]+}}>
; CHECK:       lpad:
; CHECK-NEXT:    landingpad
; CHECK-NEXT:    cleanup
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0
; CHECK-NEXT:    getelementptr
; CHECK-NEXT:    load i64
; CHECK-NEXT:    add i64 {{%.*}}, 2
; CHECK:         call void @callee()
; CHECK:         resume
define void @pad(ptr %p) personality ptr @__gxx_personality_v0 {
entry:
  store i32 4, ptr %p
  invoke void @leaf(ptr %p) to label %ok unwind label %lpad
ok:
  call void @callee()
  store i32 5, ptr %p
  ret void
lpad:
  %lp = landingpad { ptr, i32 } cleanup
  call void @callee()
  store i32 6, ptr %p
  resume { ptr, i32 } %lp
}

; A block entered right after a commit on one edge only: its flush moves onto
; the edges, a set on that one and an addition on the other.
; CHECK-LABEL: define void @merge(
; CHECK:       called:
; CHECK:         call void @leaf(
; CHECK-NEXT:    br label %zun.flush
; CHECK:       zun.flush:
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0
; CHECK-NEXT:    store <2 x i64> <i64 [[COST:[0-9]+]], i64 [[PART:-?[0-9]+]]>
; CHECK-NEXT:    br label %join
; CHECK:       zun.flush{{[0-9]+}}:
; CHECK:         add i64 {{%.*}}, [[COST]]
; CHECK:         xor i64 {{%.*}}, [[PART]]
; CHECK:         br label %join
; CHECK:       join:
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         call void @callee()
define void @merge(ptr %p, i1 %c) {
entry:
  br i1 %c, label %called, label %join
called:
  call void @leaf(ptr %p)
  br label %join
join:
  call void @callee()
  store i32 7, ptr %p
  ret void
}

; Inside a loop, a constant that no instruction holds as an immediate is read
; where it is added (from the constant above), so that no register carries it
; across the loop's calls.
; CHECK-LABEL: define void @loop(
; CHECK:       body:
; CHECK:         [[C:%.*]] = load volatile i64, ptr @zun.constant.[[HEX]]
; CHECK-NEXT:    xor i64 {{%.*}}, [[C]]
; CHECK:         call void @callee()
define void @loop(ptr %p, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  store i64 %i, ptr %p
  call void @callee()
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %done
done:
  ret void
}

; CHECK: attributes [[LEAF]] = { "zun-entry-charge"="2" }
