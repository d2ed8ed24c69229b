; Which blocks the pass charges, by how much, and where it commits, in the
; per-block mode where every charge goes straight to the thread's accumulators.
; RUN: opt -load-pass-plugin=%plugin -passes='zun-metering<per-block>' -S %s | FileCheck %s

; The accumulators are reached in the initial-exec model, the signature part
; at its offset from the fuel.
; CHECK: @__thread_local_fuel_used = external hidden thread_local(initialexec) global i64
; CHECK-NOT: @__thread_local_runtime_signature

declare void @callee()
declare void @exit_now() noreturn
declare i32 @__gxx_personality_v0(...)
declare void @llvm.lifetime.start.p0(i64, ptr)
declare void @llvm.lifetime.end.p0(i64, ptr)

; A function that only returns a value charges nothing, yet commits.
; CHECK-LABEL: define i32 @only_returns(
; CHECK-NEXT:    notail call void @__commit_tls()
; CHECK-NEXT:    ret i32 7
define i32 @only_returns() {
  ret i32 7
}

; Three operations cost 3; the branch, the phi and the lifetime markers are free,
; so the blocks of pure control transfer carry no charge.
; CHECK-LABEL: define i32 @charges_operations(
; CHECK:       entry:
; CHECK-NEXT:    [[A:%.*]] = call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NEXT:    [[S:%.*]] = getelementptr inbounds i8, ptr [[A]], i64 8
; CHECK-NEXT:    [[F:%.*]] = load i64, ptr [[A]]
; CHECK-NEXT:    [[F1:%.*]] = add i64 [[F]], 3
; CHECK-NEXT:    store i64 [[F1]], ptr [[A]]
; CHECK-NEXT:    [[P:%.*]] = load i64, ptr [[S]]
; CHECK-NEXT:    [[P1:%.*]] = xor i64 [[P]], {{-?[0-9]+}}
; CHECK-NEXT:    store i64 [[P1]], ptr [[S]]
; CHECK:         %sum = add i32 %x, %y
; CHECK:       jump:
; CHECK-NEXT:    br label %join
; CHECK:       join:
; CHECK-NEXT:    %r = phi i32
; CHECK-NEXT:    call void @llvm.lifetime.end.p0
; CHECK-NEXT:    notail call void @__commit_tls()
; CHECK-NEXT:    ret i32 %r
define i32 @charges_operations(i32 %x, i32 %y, ptr %slot) {
entry:
  call void @llvm.lifetime.start.p0(i64 4, ptr %slot)
  %sum = add i32 %x, %y
  %twice = shl i32 %sum, 1
  %small = icmp ult i32 %twice, 10
  br i1 %small, label %jump, label %join
jump:
  br label %join
join:
  %r = phi i32 [ %sum, %entry ], [ %twice, %jump ]
  call void @llvm.lifetime.end.p0(i64 4, ptr %slot)
  ret i32 %r
}

; A clean-up block with operations is charged; nothing commits on the way out
; through resume, nor before unreachable; an invoke alone is control transfer.
; CHECK-LABEL: define void @cleanup(
; CHECK:       entry:
; CHECK-NEXT:    invoke void @callee()
; CHECK:       done:
; CHECK-NEXT:    notail call void @__commit_tls()
; CHECK-NEXT:    ret void
; CHECK:       pad:
; CHECK-NEXT:    landingpad
; CHECK-NEXT:    cleanup
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NOT:     __commit_tls
; CHECK:         resume
; CHECK:       never:
; CHECK-NOT:     __commit_tls
; CHECK:         unreachable
define void @cleanup(ptr %p) personality ptr @__gxx_personality_v0 {
entry:
  invoke void @callee() to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { ptr, i32 } cleanup
  store i32 0, ptr %p
  resume { ptr, i32 } %lp
never:
  call void @exit_now()
  unreachable
}

; optnone functions are metered too.
; CHECK-LABEL: define void @not_optimized(
; CHECK:         add i64 {{%.*}}, 1
; CHECK:         notail call void @__commit_tls()
define void @not_optimized(ptr %p) noinline optnone {
  store i32 1, ptr %p
  ret void
}

; The runtime itself is left alone.
; CHECK-LABEL: define void @__commit_tls(
; CHECK-NEXT:    ret void
define void @__commit_tls() {
  ret void
}
