; Where a profiling build's hooks stand after metering: the entry hook before
; every charge, the leave hook after the commit, the unwound hook first in a
; landing pad, before the pad's own charge; none in the runtime itself.
; RUN: opt -load-pass-plugin=%plugin -passes='zun-metering<per-block>,zun-profile' -S %s | FileCheck %s

declare void @callee()
declare i32 @__gxx_personality_v0(...)

; CHECK: @zun.profile.name{{.*}} = private unnamed_addr constant [8 x i8] c"returns\00"

; CHECK-LABEL: define i32 @returns(
; CHECK-NEXT:  entry:
; CHECK-NEXT:    [[FRAME:%.*]] = notail call i32 @__zun_profile_enter(ptr @zun.profile.name
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK:         notail call void @__commit_tls()
; CHECK-NEXT:    notail call void @__zun_profile_leave(i32 [[FRAME]])
; CHECK-NEXT:    ret i32 %sum
define i32 @returns(i32 %x) {
entry:
  %sum = add i32 %x, 1
  ret i32 %sum
}

; CHECK-LABEL: define void @cleans_up(
; CHECK:         [[FRAME:%.*]] = notail call i32 @__zun_profile_enter(
; CHECK:       pad:
; CHECK-NEXT:    %lp = landingpad
; CHECK-NEXT:      cleanup
; CHECK-NEXT:    notail call void @__zun_profile_unwound(i32 [[FRAME]])
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK:         resume
define void @cleans_up(ptr %slot) personality ptr @__gxx_personality_v0 {
entry:
  invoke void @callee() to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { ptr, i32 } cleanup
  store i32 1, ptr %slot
  resume { ptr, i32 } %lp
}

; A musttail call stays last: the leave hook stands before it, after the commit.
; CHECK-LABEL: define void @tail_calls(
; CHECK:         notail call void @__commit_tls()
; CHECK-NEXT:    notail call void @__zun_profile_leave(
; CHECK-NEXT:    musttail call void @tail_calls()
define void @tail_calls() {
  musttail call void @tail_calls()
  ret void
}

; The runtime is neither metered nor profiled.
; CHECK-LABEL: define void @__commit_tls(
; CHECK-NOT:     __zun_profile
; CHECK:         ret void
define void @__commit_tls() {
  ret void
}
