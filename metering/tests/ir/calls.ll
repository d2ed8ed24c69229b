; Charges around calls in the default mode: a local callee's entry charge made
; by its callers, flushes that find the accumulators empty after a commit, and
; constants of flushes inside loops.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -zun-metering-unlocked-inline-commits -S %s | FileCheck %s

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

; A return right after a commit, on one edge of two: the flush there sets
; known constants, so that edge commits them inline (the budget's subtraction,
; the runtime's rest where it is overdrawn, the signature's xor); the other
; edge adds and calls the commit. The block itself commits nothing more.
; CHECK-LABEL: define internal i64 @fib(
; While the process has one thread, the globals are updated without a lock.
; CHECK:       zun.flush:
; CHECK-NEXT:    [[AT:%.*]] = call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NEXT:    [[FLAG:%.*]] = load i8, ptr @__libc_single_threaded
; CHECK-NEXT:    [[ALONE:%.*]] = icmp ne i8 [[FLAG]], 0
; CHECK-NEXT:    br i1 [[ALONE]], label %zun.commit.plain, label %zun.commit.locked
; CHECK:       zun.overdrawn:
; CHECK-NEXT:    store <2 x i64> <i64 [[COST:[0-9]+]], i64 [[PART:-?[0-9]+]]>, ptr [[AT]]
; CHECK-NEXT:    call void @__check_fuel()
; CHECK-NEXT:    br label %zun.committed
; Each path straight to its end: the locked one needs no old value, so its
; subtraction's flags give the overdraft.
; CHECK:       zun.commit.plain:
; CHECK-NEXT:    [[OLD:%.*]] = load atomic i64, ptr @__zun_fuel_remaining monotonic
; CHECK-NEXT:    [[NEW:%.*]] = sub i64 [[OLD]], [[COST]]
; CHECK-NEXT:    store atomic i64 [[NEW]], ptr @__zun_fuel_remaining monotonic
; CHECK-NEXT:    [[AFTER:%.*]] = sub i64 [[OLD]], [[COST]]
; CHECK-NEXT:    [[OVER:%.*]] = icmp slt i64 [[AFTER]], 0
; CHECK-NEXT:    br i1 [[OVER]], label %zun.overdrawn, label %zun.commit.signature.plain
; CHECK:       zun.commit.locked:
; CHECK-NEXT:    [[SHARED:%.*]] = atomicrmw sub ptr @__zun_fuel_remaining, i64 [[COST]] monotonic
; CHECK-NEXT:    [[AFTER2:%.*]] = sub i64 [[SHARED]], [[COST]]
; CHECK-NEXT:    [[OVER2:%.*]] = icmp slt i64 [[AFTER2]], 0
; CHECK-NEXT:    br i1 [[OVER2]], label %zun.overdrawn, label %zun.commit.signature.locked
; CHECK:       zun.commit.signature.plain:
; CHECK-NEXT:    [[SIG:%.*]] = load atomic i64, ptr @__zun_runtime_signature monotonic
; CHECK-NEXT:    [[XORED:%.*]] = xor i64 [[SIG]], [[PART]]
; CHECK-NEXT:    store atomic i64 [[XORED]], ptr @__zun_runtime_signature monotonic
; CHECK-NEXT:    br label %zun.committed
; CHECK:       zun.commit.signature.locked:
; CHECK-NEXT:    atomicrmw xor ptr @__zun_runtime_signature, i64 [[PART]] monotonic
; CHECK-NEXT:    br label %zun.committed
; CHECK:       zun.flush{{[0-9]+}}:
; CHECK:         add i64 {{%.*}}, [[COST]]
; CHECK:         xor i64 {{%.*}}, [[PART]]
; CHECK-NEXT:    store
; CHECK-NEXT:    notail call void @__commit_tls()
; CHECK-NEXT:    br label %done
; CHECK:       done:
; CHECK-NOT:     call
; CHECK:         ret i64
define internal i64 @fib(i64 %n) {
entry:
  %small = icmp ult i64 %n, 2
  br i1 %small, label %done, label %body
body:
  %m = phi i64 [ %n, %entry ], [ %m.next, %body ]
  %acc = phi i64 [ 0, %entry ], [ %acc.next, %body ]
  %r = call i64 @fib(i64 %m)
  %acc.next = add i64 %acc, %r
  %m.next = sub i64 %m, 2
  %more = icmp ugt i64 %m.next, 1
  br i1 %more, label %body, label %done
done:
  %last = phi i64 [ %n, %entry ], [ %m.next, %body ]
  %sum = phi i64 [ 0, %entry ], [ %acc.next, %body ]
  %res = add i64 %sum, %last
  ret i64 %res
}

; A musttail call keeps its flush and commit right in front of it, as calls.
; CHECK-LABEL: define i64 @hands_on(
; CHECK:         notail call void @__commit_tls()
; CHECK-NEXT:    musttail call i64 @fib(
define i64 @hands_on(i64 %n) {
entry:
  %r = call i64 @fib(i64 %n)
  %s = musttail call i64 @fib(i64 %r)
  ret i64 %s
}

; What the optimizer inferred of its memory no longer holds once it charges
; and commits: it goes, from the function and from its calls.
; CHECK-LABEL: define i64 @pure(i64 %x) {
; CHECK-LABEL: define i64 @calls_pure(
; CHECK:         call i64 @pure(i64 %x){{$}}
define i64 @pure(i64 %x) memory(none) {
  %y = add i64 %x, 1
  ret i64 %y
}

define i64 @calls_pure(i64 %x) {
  %y = call i64 @pure(i64 %x) memory(none)
  ret i64 %y
}

; CHECK: attributes [[LEAF]] = { "zun-entry-charge"="2" }
