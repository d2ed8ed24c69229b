; The default mode: a function keeps its pending charges in values and adds them
; to the thread's accumulators only before a call, a resume or its commit.
; RUN: opt -load-pass-plugin=%plugin -passes=zun-metering -S %s | FileCheck %s

declare void @callee()
declare i32 @__gxx_personality_v0(...)
declare void @llvm.memcpy.p0.p0.i64(ptr, ptr, i64, i1)
declare i64 @llvm.umax.i64(i64, i64)

; A block is charged on entry, its calls included: the whole cost reaches the
; accumulator right before the first call, the second call has nothing new to
; add, and the last block's cost is added right before the commit.
; CHECK-LABEL: define void @calls(
; CHECK:         add i64 {{%.*}}, 4
; CHECK:         call void @callee()
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         call void @callee()
; CHECK:       last:
; CHECK:         add i64 {{%.*}}, 1
; CHECK:         notail call void @__commit_tls()
; CHECK-NEXT:    ret void
define void @calls(ptr %p, ptr %q) {
entry:
  store i32 1, ptr %p
  store i32 2, ptr %q
  call void @callee()
  call void @callee()
  br label %last
last:
  store i32 3, ptr %p
  ret void
}

; A loop that calls nothing touches no accumulator and no pending charge: its
; exit adds cost x passes and the constant when the passes are odd. The
; trip count tells the passes (at least one, then n), so nothing counts them
; in the loop. An intrinsic is no call into the module.
; CHECK-LABEL: define void @loop(
; CHECK:       body:
; CHECK-NOT:     zun.count
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         br i1
; CHECK:       zun.settle:
; CHECK-NEXT:    [[PASSES:%.*]] = call i64 @llvm.umax.i64(i64 %n, i64 1)
; CHECK-NEXT:    [[FUEL:%.*]] = mul i64 [[PASSES]], 4
; CHECK-NEXT:    [[ODD:%.*]] = and i64 [[PASSES]], 1
; CHECK-NEXT:    mul i64 [[ODD]], {{-?[0-9]+}}
; CHECK-NEXT:    br label %exit
; CHECK:       exit:
; CHECK:         @__thread_local_fuel_used
; CHECK:         notail call void @__commit_tls()
define void @loop(ptr %dst, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %big = call i64 @llvm.umax.i64(i64 %i, i64 7)
  store i64 %big, ptr %dst
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %exit
exit:
  ret void
}

; memcpy may become a call of a metered memcpy in the module, which commits:
; what is pending reaches the accumulators before it, on every pass.
; CHECK-LABEL: define void @loop_with_memcpy(
; CHECK:       body:
; CHECK:         @__thread_local_fuel_used
; CHECK:         call void @llvm.memcpy
; CHECK-NOT:     zun.settle
; CHECK:         ret void
define void @loop_with_memcpy(ptr %dst, ptr %src, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  call void @llvm.memcpy.p0.p0.i64(ptr %dst, ptr %src, i64 8, i1 false)
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %exit
exit:
  ret void
}

; A cycle with two entries, which no natural loop describes: neither of its
; blocks runs once per run of the entry block, so each counts its own passes.
; CHECK-LABEL: define i64 @two_entries(
; CHECK:       first:
; CHECK:         add i64 %zun.count{{.*}}, 1
; CHECK:       second:
; CHECK:         add i64 %zun.count{{.*}}, 1
; CHECK:       zun.settle:
; CHECK-COUNT-2: and i64 {{%.*}}, 1
; CHECK:       done:
define i64 @two_entries(i64 %n, i1 %inside) {
entry:
  %start = add i64 %n, 1
  br i1 %inside, label %second, label %first
first:
  %i = phi i64 [ %start, %entry ], [ %j, %second ]
  %a = mul i64 %i, 3
  br label %second
second:
  %k = phi i64 [ %start, %entry ], [ %a, %first ]
  %j = sub i64 %k, 1
  %more = icmp ugt i64 %j, 10
  br i1 %more, label %first, label %done
done:
  ret i64 %j
}

; Nothing may stand between a musttail call and its return: what is pending
; is flushed and committed before the call, and the callee commits the rest.
; CHECK-LABEL: define i64 @forwards(
; CHECK:         xor i64 {{%.*}}, {{-?[0-9]+}}
; CHECK:         notail call void @__commit_tls()
; CHECK-NEXT:    [[R:%.*]] = musttail call i64 @target(
; CHECK-NEXT:    ret i64 [[R]]
declare i64 @target(i64)
define i64 @forwards(i64 %x) {
  %y = mul i64 %x, 5
  %r = musttail call i64 @target(i64 %y)
  ret i64 %r
}

; What a clean-up block charges reaches the accumulator before resume.
; CHECK-LABEL: define void @cleanup(
; CHECK:       pad:
; CHECK:         add i64 {{%.*}}, 1
; CHECK-NOT:     __commit_tls
; CHECK:         resume
define void @cleanup(ptr %p) personality ptr @__gxx_personality_v0 {
entry:
  invoke void @callee() to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { ptr, i32 } cleanup
  store i32 0, ptr %p
  resume { ptr, i32 } %lp
}

; A diamond: the entry's charge moves into both arms (each is entered only from
; it), the charge of the join (which always follows the entry) moves up with it,
; and each arm adds its whole constant before the shared return: no values
; merge at the join.
; CHECK-LABEL: define i32 @diamond(
; CHECK:       entry:
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         br i1
; CHECK:       left:
; CHECK:         add i64 {{%.*}}, 5
; CHECK:         br label %join
; CHECK:       right:
; CHECK:         add i64 {{%.*}}, 4
; CHECK:         br label %join
; CHECK:       join:
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         notail call void @__commit_tls()
define i32 @diamond(i32 %x) {
entry:
  %small = icmp ult i32 %x, 10
  br i1 %small, label %left, label %right
left:
  %a = add i32 %x, 1
  %b = mul i32 %a, 3
  br label %join
right:
  %c = sub i32 %x, 1
  br label %join
join:
  %r = phi i32 [ %b, %left ], [ %c, %right ]
  %s = add i32 %r, 1
  %t = mul i32 %s, %s
  ret i32 %t
}

; Before a call that two paths reach, a block whose pending values are known
; constants adds them itself, so the call's block has nothing merged to flush;
; one whose values were merged from two arms (join, and more after it) leaves
; them to the call's flush, which takes the merged values once.
; CHECK-LABEL: define void @merged_before_call(
; CHECK:       join:
; CHECK-NEXT:    phi i64
; CHECK-NEXT:    phi i64
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:       call:
; CHECK-NEXT:    phi i64
; CHECK-NEXT:    phi i64
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         call void @callee()
; CHECK-LABEL: define void @constants_before_call(
; CHECK:       entry:
; CHECK:         add i64 {{%.*}}, 2
; CHECK:         br i1
; CHECK:       left:
; CHECK:         add i64 {{%.*}}, 1
; CHECK:         br label %call
; CHECK:       call:
; CHECK-NEXT:    call void @callee()
define void @merged_before_call(i1 %a, i1 %b, i64 %v, ptr %p) {
entry:
  br i1 %a, label %left, label %right
left:
  store volatile i64 %v, ptr %p
  br label %join
right:
  store volatile i64 0, ptr %p
  store volatile i64 1, ptr %p
  br label %join
join:
  store volatile i64 2, ptr %p
  br i1 %b, label %call, label %more
more:
  store volatile i64 3, ptr %p
  br label %call
call:
  call void @callee()
  ret void
}

define void @constants_before_call(i1 %a, i64 %v, ptr %p) {
entry:
  store volatile i64 %v, ptr %p
  br i1 %a, label %left, label %call
left:
  store volatile i64 3, ptr %p
  br label %call
call:
  call void @callee()
  ret void
}

; Known constants that a block entered only from the entry takes on are left
; pending too where the call's block takes merged values anyway (from join
; and tail, whose values were merged): one flush, at the call, instead of
; three.
; CHECK-LABEL: define void @carried_on_into_merge(
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:       call:
; CHECK-NEXT:    phi i64
; CHECK-NEXT:    phi i64
; CHECK-NEXT:    call ptr @llvm.threadlocal.address.p0(ptr @__thread_local_fuel_used)
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         call void @callee()
define void @carried_on_into_merge(i1 %a, i1 %b, i1 %c, i64 %v, ptr %p) {
entry:
  store volatile i64 %v, ptr %p
  br i1 %a, label %hash, label %call
hash:
  store volatile i64 1, ptr %p
  br i1 %b, label %left, label %right
left:
  store volatile i64 2, ptr %p
  br label %join
right:
  store volatile i64 3, ptr %p
  store volatile i64 4, ptr %p
  br label %join
join:
  store volatile i64 5, ptr %p
  br i1 %c, label %call, label %tail
tail:
  store volatile i64 6, ptr %p
  br label %call
call:
  call void @callee()
  ret void
}

; A loop whose exit depends on the data: the passes are the distance of the
; pointer's next value from its start, in elements; nothing counts them in the
; loop.
; CHECK-LABEL: define ptr @search(
; CHECK:       body:
; CHECK-NOT:     zun.count
; CHECK-NOT:     add i64
; CHECK:         br i1
; CHECK:       zun.settle:
; CHECK-NEXT:    [[LAST:%.*]] = freeze ptr %next
; CHECK-NEXT:    [[END:%.*]] = ptrtoint ptr [[LAST]] to i64
; CHECK-NEXT:    [[BEGIN:%.*]] = ptrtoint ptr %first to i64
; CHECK-NEXT:    [[BYTES:%.*]] = sub i64 [[END]], [[BEGIN]]
; CHECK-NEXT:    [[STEPS:%.*]] = lshr exact i64 [[BYTES]], 3
; CHECK-NEXT:    mul i64 [[STEPS]],
define ptr @search(ptr %first, i64 %x) {
entry:
  br label %body
body:
  %p = phi ptr [ %first, %entry ], [ %next, %body ]
  %v = load i64, ptr %p
  %next = getelementptr inbounds i8, ptr %p, i64 8
  %less = icmp ult i64 %v, %x
  br i1 %less, label %body, label %exit
exit:
  ret ptr %p
}

; A loop whose only call is into cold code (a container's growth, say) still
; counts its blocks: the rare call settles the counts and flushes them before
; it, and the usual path touches nothing.
; What the call's flush took is taken back after it, and the counts run on, so
; that the header's comes from the induction variable even there.
; CHECK-LABEL: define void @grows_rarely(
; CHECK:       body:
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         br i1 %full
; CHECK:       grow:
; CHECK:         freeze i64 %i
; CHECK:         and i64 {{%.*}}, 1
; CHECK:         @__thread_local_fuel_used
; CHECK:         mul i64 {{%.*}}, -2
; CHECK:         call void @grow()
; CHECK:       next:
; CHECK-NOT:     @__thread_local_fuel_used
; CHECK:         br i1 %more
declare void @grow() cold
define void @grows_rarely(ptr %p, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %j, %next ]
  %x = load i64, ptr %p
  %full = icmp eq i64 %x, %i
  br i1 %full, label %grow, label %next
grow:
  call void @grow()
  store i64 0, ptr %p
  br label %next
next:
  %j = add i64 %i, 1
  %more = icmp ult i64 %j, %n
  br i1 %more, label %body, label %exit
exit:
  ret void
}

; A walk down a linked chain has no induction variable and is presumed short:
; counters set up on entry and settled on each exit would cost more than the
; charges per block, so it keeps those, in the pending values.
; CHECK-LABEL: define i64 @walk(
; CHECK-NOT:     zun.count
; CHECK:       step:
; CHECK-NEXT:    add i64 %zun.fuel.0, 5
; CHECK-NOT:     zun.count
; CHECK:         notail call void @__commit_tls()
define i64 @walk(ptr %head, i64 %key) {
entry:
  br label %node
node:
  %p = phi ptr [ %head, %entry ], [ %next, %step ]
  %at = getelementptr inbounds i8, ptr %p, i64 8
  %k = load i64, ptr %at
  %hit = icmp eq i64 %k, %key
  br i1 %hit, label %found, label %step
step:
  %next = load ptr, ptr %p
  %end = icmp eq ptr %next, null
  br i1 %end, label %missing, label %node
found:
  ret i64 %k
missing:
  ret i64 0
}

; A block that runs on every pass unless the loop is left first (the latch
; behind an early exit) is counted with the header, and its cost (4) taken
; back on the edge that leaves before it. The one count left is the latch's
; runs so far, the induction variable itself, even on the early exit.
; CHECK-LABEL: define i64 @find_or_count(
; CHECK:       head:
; CHECK-NOT:     zun.count
; CHECK:         br i1 %hit
; CHECK:       zun.settle:
; CHECK-NEXT:    [[COUNT:%.*]] = freeze i64 %i
; CHECK-NEXT:    [[FUEL:%.*]] = mul i64 [[COUNT]], 7
; CHECK:         add i64 [[FUEL]], -4
; CHECK:         call void @callee()
define i64 @find_or_count(ptr %p, i64 %n, i64 %x) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %next, %latch ]
  %at = getelementptr i64, ptr %p, i64 %i
  %v = load i64, ptr %at
  %hit = icmp eq i64 %v, %x
  br i1 %hit, label %found, label %latch
latch:
  %w = mul i64 %v, 3
  store i64 %w, ptr %at
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %head, label %done
found:
  call void @callee()
  ret i64 %i
done:
  ret i64 %n
}

; A partition's two scans, each run again by the partition loop: a scan's
; counter would be carried through the enclosing loop, and so is its pointer,
; which moves nowhere else. The counts come from the pointers' distances where
; the partition is left, and neither scan keeps a counter.
; CHECK-LABEL: define void @partition(
; CHECK:       up:
; CHECK-NOT:     zun.count
; CHECK:         br i1 %less
; CHECK:       down:
; CHECK-NOT:     zun.count
; CHECK:         br i1 %notless
; CHECK:       zun.settle:
; CHECK-DAG:     ptrtoint ptr %last to i64
; CHECK-DAG:     ptrtoint ptr %first to i64
; CHECK:         br label %done
define void @partition(ptr %first, ptr %last, i64 %pivot) {
entry:
  br label %outer
outer:
  %f = phi ptr [ %first, %entry ], [ %f.next, %swap ]
  %l = phi ptr [ %last, %entry ], [ %l.next, %swap ]
  br label %up
up:
  %fu = phi ptr [ %f, %outer ], [ %fu.next, %up ]
  %fu.next = getelementptr inbounds i8, ptr %fu, i64 8
  %a = load i64, ptr %fu.next
  %less = icmp ult i64 %a, %pivot
  br i1 %less, label %up, label %down.pre
down.pre:
  %f.next = phi ptr [ %fu.next, %up ]
  br label %down
down:
  %ld = phi ptr [ %l, %down.pre ], [ %ld.next, %down ]
  %ld.next = getelementptr inbounds i8, ptr %ld, i64 -8
  %b = load i64, ptr %ld.next
  %notless = icmp uge i64 %b, %pivot
  br i1 %notless, label %down, label %check
check:
  %l.next = phi ptr [ %ld.next, %down ]
  %go = icmp ult ptr %f.next, %l.next
  br i1 %go, label %swap, label %done
swap:
  store i64 %b, ptr %f.next
  store i64 %a, ptr %l.next
  br label %outer
done:
  ret void
}

; A row's cells past a bound that holds still: the block runs on the passes
; where the variable has reached the bound, a suffix of the counted loop's
; passes, so their number is n - min(n, w) where the loop is left and nothing
; counts them inside.
; CHECK-LABEL: define void @row(
; CHECK:       take:
; CHECK-NOT:     zun.count
; CHECK:         br label %latch
; CHECK:       zun.exit:
; CHECK:         [[REACHED:%.*]] = call i64 @llvm.umin.i64(i64 %n, i64 %w)
; CHECK:         [[BELOW:%.*]] = select i1 {{%.*}}, i64 [[REACHED]], i64 0
; CHECK:         [[RUNS:%.*]] = sub i64 %n, [[BELOW]]
; CHECK:       zun.settle:
; CHECK:         mul i64 [[RUNS]], 2
define void @row(ptr %cells, i64 %n, i64 %w) {
entry:
  br label %cell
cell:
  %c = phi i64 [ 0, %entry ], [ %next, %latch ]
  %at = getelementptr inbounds i32, ptr %cells, i64 %c
  %v = load i32, ptr %at
  %fits = icmp uge i64 %c, %w
  br i1 %fits, label %take, label %latch
take:
  %more = add i32 %v, 7
  store i32 %more, ptr %at
  br label %latch
latch:
  %next = add nuw i64 %c, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %cell
exit:
  ret void
}

; A loop that calls on one path charges per block, and each block's signature
; constant, too wide for an immediate, is read from memory where it is folded
; in: one instruction per pass, no register held round the loop.
; CHECK-LABEL: define void @loop_calling_sometimes(
; CHECK:       body:
; CHECK:         [[C:%.*]] = load i64, ptr @zun.constant.
; CHECK-NEXT:    xor i64 {{%.*}}, [[C]]
; CHECK:         ret void
define void @loop_calling_sometimes(ptr %p, i64 %n) {
entry:
  br label %body
body:
  %i = phi i64 [ 0, %entry ], [ %next, %latch ]
  %v = load i64, ptr %p
  %odd = trunc i64 %v to i1
  br i1 %odd, label %call, label %latch
call:
  call void @callee()
  br label %latch
latch:
  store i64 %i, ptr %p
  %next = add i64 %i, 1
  %more = icmp ult i64 %next, %n
  br i1 %more, label %body, label %exit
exit:
  ret void
}

; A cycle with a rare call and more blocks than it keeps counters for counts
; the blocks of its inner loop (which run most often) and charges the rest in
; place, into the pending values that the call's flush and the exit carry.
; Its latch, where every pass ends, runs as often as the loop's variable
; moves: it is counted beyond the cap, from the variable at the call (the
; passes completed so far) and from the trip count where the cycle is left.
; CHECK-LABEL: define void @many_blocks_grows_rarely(
; CHECK:       grow:
; CHECK:         add i64 %zun.fuel.0, 1
; CHECK:         [[DONE:%.*]] = freeze i64 %i
; CHECK-NEXT:    mul i64 [[DONE]], 2
; CHECK:         call void @grow()
; CHECK:       scan:
; CHECK-NOT:     %zun.fuel{{.*}} = add
; CHECK:         add i64 %zun.count{{[0-9]*}}.1, 1
; CHECK:       latch:
; CHECK-NOT:     add i64 %zun.fuel
; CHECK-NOT:     zun.count
; CHECK:         br i1 %more
; CHECK:       zun.settle:
; CHECK:         call i64 @llvm.umax.i64(i64 %n, i64 1)
; CHECK:         ret void
define void @many_blocks_grows_rarely(ptr %p, ptr %q, i64 %n) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %i1, %latch ]
  %x = load i64, ptr %p
  %c1 = icmp eq i64 %x, 3
  br i1 %c1, label %a, label %b
a:
  store i64 1, ptr %q
  br label %join
b:
  store i64 2, ptr %q
  br label %join
join:
  %c2 = icmp eq i64 %x, 5
  br i1 %c2, label %grow, label %scan
grow:
  call void @grow()
  br label %scan
scan:
  %k = phi i64 [ %x, %join ], [ %x, %grow ], [ %k1, %step ]
  %y = load i64, ptr %q
  %c3 = icmp ult i64 %y, %k
  br i1 %c3, label %odd, label %step
odd:
  store i64 %k, ptr %p
  br label %step
step:
  %k1 = add i64 %k, 1
  %c4 = icmp ult i64 %k1, %n
  br i1 %c4, label %scan, label %latch
latch:
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %head, label %exit
exit:
  ret void
}

; An insertion sort: the shifts' counter, which the loop over the elements
; carries on, is kept in bytes there. Each run of the shifts adds the distance
; that its pointer moved, the shifts themselves count nothing, and the
; settling divides by the step.
; CHECK-LABEL: define void @insertion(
; CHECK:       outer:
; CHECK:         [[BYTES:%zun.distance[0-9]*]] = phi i64 [ 0, %entry ], [ [[AFTER:%zun.distance[0-9]*]], %latch ]
; CHECK:       shift:
; CHECK-NOT:     zun.count
; CHECK:         br i1 %more
; CHECK:       placed:
; CHECK:         [[MOVED:%.*]] = sub i64 {{%.*}}, {{%.*}}
; CHECK:         [[PASS:%.*]] = add i64 [[MOVED]], 8
; CHECK:         [[SHIFTED:%.*]] = add i64 [[BYTES]], [[PASS]]
; CHECK:       latch:
; CHECK:         [[AFTER]] = phi i64 [ [[SHIFTED]], %placed ], [ [[BYTES]], %outer ]
; CHECK:       zun.settle:
; CHECK:         lshr exact i64 [[AFTER]], 3
define void @insertion(ptr %first, ptr %last) {
entry:
  %start = getelementptr inbounds i8, ptr %first, i64 8
  br label %outer
outer:
  %i = phi ptr [ %start, %entry ], [ %i.next, %latch ]
  %prev = getelementptr inbounds i8, ptr %i, i64 -8
  %x = load i64, ptr %i
  %y = load i64, ptr %prev
  %out = icmp ult i64 %x, %y
  br i1 %out, label %shift, label %latch
shift:
  %j = phi ptr [ %i, %outer ], [ %j.prev, %shift ]
  %v = phi i64 [ %y, %outer ], [ %w, %shift ]
  store i64 %v, ptr %j
  %j.prev = getelementptr inbounds i8, ptr %j, i64 -8
  %k = getelementptr inbounds i8, ptr %j.prev, i64 -8
  %w = load i64, ptr %k
  %more = icmp ult i64 %x, %w
  br i1 %more, label %shift, label %placed
placed:
  store i64 %x, ptr %j.prev
  br label %latch
latch:
  %i.next = getelementptr inbounds i8, ptr %i, i64 8
  %end = icmp eq ptr %i.next, %last
  br i1 %end, label %done, label %outer
done:
  ret void
}

; A cycle with a rare call and more charged blocks than it keeps counters for
; counts its header beyond the cap: the header's count follows the loop's
; variable, read at the call and from the trip count where the cycle is left,
; so it holds no register round the loop, and the other blocks keep the
; counters.
; CHECK-LABEL: define void @capped_header(
; CHECK:       head:
; CHECK-NOT:     add i64 %zun.fuel
; CHECK-NOT:     add i64 %zun.count
; CHECK:         br i1 %c1
; CHECK:       grow:
; CHECK:         freeze i64 %i
; CHECK:         call void @grow()
; CHECK:       c:
; CHECK-NOT:     add i64 %zun.fuel
; CHECK:         add i64 %zun.count{{[0-9]*}}.{{[0-9]+}}, 1
; CHECK:         br label %latch
; CHECK:       zun.settle:
; CHECK:         call i64 @llvm.umax.i64(i64 %n, i64 1)
; CHECK:         ret void
define void @capped_header(ptr %p, ptr %q, i64 %n) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %i1, %latch ]
  %x = load i64, ptr %p
  store i64 %i, ptr %q
  %c1 = icmp eq i64 %x, 3
  br i1 %c1, label %a, label %join
a:
  store i64 1, ptr %q
  br label %join
join:
  store i64 5, ptr %p
  %c2 = icmp eq i64 %x, 5
  br i1 %c2, label %grow, label %b
grow:
  call void @grow()
  br label %b
b:
  %y = load i64, ptr %q
  %c3 = icmp ult i64 %y, 9
  br i1 %c3, label %c, label %latch
c:
  store i64 %y, ptr %p
  br label %latch
latch:
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %head, label %exit
exit:
  ret void
}

; Filling an array at "out[n++] = x": the block that stores counts nothing,
; since the array's own index moves with it, one step each time; where the
; loop is left its count is that index.
; CHECK-LABEL: define i64 @fill(
; CHECK:       keep:
; CHECK-NOT:     zun.count
; CHECK:         br label %next
; CHECK:       zun.settle:
; CHECK:         and i64 %n.next, 1
; CHECK:         ret i64
define i64 @fill(ptr %in, ptr %out, i64 %len, i64 %floor) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %next ]
  %n = phi i64 [ 0, %entry ], [ %n.next, %next ]
  %at = getelementptr inbounds i64, ptr %in, i64 %i
  %x = load i64, ptr %at
  %big = icmp ugt i64 %x, %floor
  br i1 %big, label %keep, label %next
keep:
  %slot = getelementptr inbounds i64, ptr %out, i64 %n
  store i64 %x, ptr %slot
  %n1 = add i64 %n, 1
  br label %next
next:
  %n.next = phi i64 [ %n1, %keep ], [ %n, %loop ]
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %len
  br i1 %more, label %loop, label %done
done:
  ret i64 %n.next
}
