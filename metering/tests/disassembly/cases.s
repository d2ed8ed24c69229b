# Hand-written functions for the disassembly check's own test: those named
# good_* must pass, each bad_* must be reported. Linked as a shared library.
	.text
	.globl	__commit_tls
	.hidden	__commit_tls
	.type	__commit_tls,@function
__commit_tls:
	ret

	.globl	other
	.type	other,@function
other:
.Lother_code:
	call	__commit_tls
	ret

# Two returning paths share one epilogue; both commit after their last call.
	.globl	good_shared_epilogue
	.type	good_shared_epilogue,@function
good_shared_epilogue:
	push	%rbx
	test	%edi, %edi
	je	1f
	call	other
	call	__commit_tls
	jmp	2f
1:	call	__commit_tls
2:	pop	%rbx
	ret

# A call that never returns is laid out just before an epilogue that the
# other path reaches after its commit.
	.globl	good_noreturn_call
	.type	good_noreturn_call,@function
good_noreturn_call:
	push	%rax
	test	%edi, %edi
	je	1f
	call	__commit_tls
	jmp	2f
1:	call	abort@PLT
2:	pop	%rax
	ret

# A jump table whose every arm commits; its address is loaded early, as out of a loop.
	.globl	good_jump_table
	.type	good_jump_table,@function
good_jump_table:
	push	%rax
	lea	.Lgood_table(%rip), %rcx
	mov	%edi, %edi
	cmp	$0x1, %edi
	ja	3f
	movslq	(%rcx,%rdi,4), %rax
	add	%rcx, %rax
	jmp	*%rax
1:	call	other
	call	__commit_tls
	pop	%rax
	ret
2:	call	__commit_tls
	pop	%rax
	ret
3:	call	__commit_tls
	pop	%rax
	ret
	.section	.rodata
	.p2align	2
.Lgood_table:
	.long	1b-.Lgood_table
	.long	2b-.Lgood_table
	.text

# A dispatch whose index is first compared for equality, as a variant's
# destructor tests for its valueless state: the compare is no bound of the table,
# whose two entries are followed by other data.
	.globl	good_jump_table_after_equality_test
	.type	good_jump_table_after_equality_test,@function
good_jump_table_after_equality_test:
	push	%rax
	lea	.Lequality_table(%rip), %rcx
	cmp	$0xff, %edi
	je	3f
	movslq	(%rcx,%rdi,4), %rax
	add	%rcx, %rax
	jmp	*%rax
1:	call	other
	call	__commit_tls
	pop	%rax
	ret
2:	call	__commit_tls
	pop	%rax
	ret
3:	call	__commit_tls
	pop	%rax
	ret
	.section	.rodata
	.p2align	2
.Lequality_table:
	.long	1b-.Lequality_table
	.long	2b-.Lequality_table
	.long	.Lother_code-.Lequality_table
	.text

# A jump table based in %rbp, which the disassembly shows with a 0x0 displacement.
	.globl	good_jump_table_based_in_rbp
	.type	good_jump_table_based_in_rbp,@function
good_jump_table_based_in_rbp:
	push	%rbp
	lea	.Lrbp_table(%rip), %rbp
	mov	%edi, %edi
	cmp	$0x1, %edi
	ja	3f
	movslq	(%rbp,%rdi,4), %rax
	add	%rbp, %rax
	jmp	*%rax
1:	call	other
	call	__commit_tls
	pop	%rbp
	ret
2:	call	__commit_tls
	pop	%rbp
	ret
3:	call	__commit_tls
	pop	%rbp
	ret
	.section	.rodata
	.p2align	2
.Lrbp_table:
	.long	1b-.Lrbp_table
	.long	2b-.Lrbp_table
	.text

# Only a trap, as an unreachable deleting destructor is compiled: it runs
# nothing and never returns.
	.globl	good_trap_only
	.type	good_trap_only,@function
good_trap_only:
	ud2

# One path jumps past the commit to the shared return.
	.globl	bad_path_without_commit
	.type	bad_path_without_commit,@function
bad_path_without_commit:
	push	%rax
	test	%edi, %edi
	je	1f
	call	__commit_tls
1:	pop	%rax
	ret

# The commit is not the last call before the return.
	.globl	bad_call_after_commit
	.type	bad_call_after_commit,@function
bad_call_after_commit:
	push	%rax
	call	__commit_tls
	call	other
	pop	%rax
	ret

# One arm of a jump table returns without a commit.
	.globl	bad_jump_table
	.type	bad_jump_table,@function
bad_jump_table:
	push	%rax
	cmp	$0x1, %edi
	ja	3f
	lea	.Lbad_table(%rip), %rcx
	movslq	(%rcx,%rdi,4), %rax
	add	%rcx, %rax
	jmp	*%rax
1:	call	__commit_tls
	pop	%rax
	ret
2:	call	other
	pop	%rax
	ret
3:	call	__commit_tls
	pop	%rax
	ret
	.section	.rodata
	.p2align	2
.Lbad_table:
	.long	1b-.Lbad_table
	.long	2b-.Lbad_table
	.text

# Ends in a musttail call of a metered function, after the commit.
	.globl	good_tail_jump
	.type	good_tail_jump,@function
good_tail_jump:
	call	__commit_tls
	jmp	.Lother_code

# Ends in a tail jump without committing first.
	.globl	bad_tail_jump_without_commit
	.type	bad_tail_jump_without_commit,@function
bad_tail_jump_without_commit:
	xor	%eax, %eax
	addq	$1, %fs:(%rax)
	call	.Lother_code
	jmp	.Lother_code

# Leaves by a tail jump into code that is not metered.
	.globl	bad_tail_jump
	.type	bad_tail_jump,@function
bad_tail_jump:
	call	__commit_tls
	jmp	__commit_tls

# Code that neither charges nor commits, though it never returns.
	.globl	bad_unmetered
	.type	bad_unmetered,@function
bad_unmetered:
	pause
	jmp	bad_unmetered


	.text
# The commit made inline: the budget's locked subtraction, its overdrawn path
# going on in the runtime's rest.
	.globl	__check_fuel
	.hidden	__check_fuel
	.type	__check_fuel,@function
__check_fuel:
	ret

	.globl	good_inline_commit
	.type	good_inline_commit,@function
good_inline_commit:
	call	other
	lock decq	__zun_fuel_remaining(%rip)
	js	1f
	movabs	$0x504e32c734e9acbc, %rax
	lock xorq	%rax, __zun_runtime_signature(%rip)
	ret
1:	call	__check_fuel
	ret

# A locked subtraction from anything but the budget commits nothing; nor does
# one that a call follows.
	.globl	bad_inline_commit_elsewhere
	.type	bad_inline_commit_elsewhere,@function
bad_inline_commit_elsewhere:
	call	other
	lock subq	$0x6, unrelated_counter(%rip)
	ret

	.globl	bad_call_after_inline_commit
	.type	bad_call_after_inline_commit,@function
bad_call_after_inline_commit:
	lock subq	$0x6, __zun_fuel_remaining(%rip)
	call	other
	ret

# What only the module check refuses (the Python check knows nothing of it):
# a system call, the host allocator called directly, a figure written, by its
# address or through a pointer to it. Reading one through a pointer is pacing.
	.globl	bad_system_call
	.type	bad_system_call,@function
bad_system_call:
	syscall
	call	__commit_tls
	ret

	.globl	bad_int80
	.type	bad_int80,@function
bad_int80:
	int	$0x80
	call	__commit_tls
	ret

	.globl	bad_allocator_call
	.type	bad_allocator_call,@function
bad_allocator_call:
	call	__zun_alloc@PLT
	call	__commit_tls
	ret

	.globl	bad_figure_write
	.type	bad_figure_write,@function
bad_figure_write:
	movq	$1, __zun_fuel_remaining(%rip)
	call	__commit_tls
	ret

	.globl	bad_figure_write_through_pointer
	.type	bad_figure_write_through_pointer,@function
bad_figure_write_through_pointer:
	leaq	__zun_runtime_signature(%rip), %rax
	movq	$1, (%rax)
	call	__commit_tls
	ret

	.globl	bad_negative_inline_commit
	.type	bad_negative_inline_commit,@function
bad_negative_inline_commit:
	lock subq	$-1000000, __zun_fuel_remaining(%rip)
	call	__commit_tls
	ret

# The commit made while the process has one thread: plain, the budget's new
# value computed in registers from its own, or updated in place; a plain xor of
# the signature.
	.globl	good_plain_commit
	.type	good_plain_commit,@function
good_plain_commit:
	call	other
	movq	__libc_single_threaded@GOTPCREL(%rip), %rax
	cmpb	$0, (%rax)
	je	2f
	movq	__zun_fuel_remaining(%rip), %rcx
	movq	%rcx, %rdx
	leaq	-0x2(%rdx), %rsi
	subq	$0x3, %rsi
	movq	%rsi, __zun_fuel_remaining(%rip)
	js	1f
	movabs	$0x504e32c734e9acbc, %rax
	xorq	%rax, __zun_runtime_signature(%rip)
	ret
1:	call	__check_fuel
	ret
2:	lock subq	$0x5, __zun_fuel_remaining(%rip)
	js	1b
	ret

	.globl	good_plain_commit_in_place
	.type	good_plain_commit_in_place,@function
good_plain_commit_in_place:
	call	other
	test	%edi, %edi
	je	1f
	addq	$-0x4, __zun_fuel_remaining(%rip)
	ret
1:	subq	$0x4, __zun_fuel_remaining(%rip)
	ret

# Plain writes of the budget that are no commit: what is stored is not the
# budget less a positive constant, or the budget changed since it was loaded,
# or another path enters between the load and the store.
	.globl	bad_plain_store_of_any_value
	.type	bad_plain_store_of_any_value,@function
bad_plain_store_of_any_value:
	call	other
	movq	%rdi, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_addition_to_budget
	.type	bad_plain_addition_to_budget,@function
bad_plain_addition_to_budget:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	addq	$0x1000, %rax
	movq	%rax, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_addition_in_place
	.type	bad_plain_addition_in_place,@function
bad_plain_addition_in_place:
	call	other
	addq	$0x1000, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_subtraction_of_register
	.type	bad_plain_subtraction_of_register,@function
bad_plain_subtraction_of_register:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	subq	%rdi, %rax
	movq	%rax, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_subtraction_of_register_in_place
	.type	bad_plain_subtraction_of_register_in_place,@function
bad_plain_subtraction_of_register_in_place:
	call	other
	subq	%rdi, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_store_of_nothing_spent
	.type	bad_plain_store_of_nothing_spent,@function
bad_plain_store_of_nothing_spent:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	leaq	-0x2(%rax), %rax
	addq	$0x2, %rax
	movq	%rax, __zun_fuel_remaining(%rip)
	ret

# The value loaded before a locked commit, stored after it: the commit undone.
	.globl	bad_plain_store_of_stale_budget
	.type	bad_plain_store_of_stale_budget,@function
bad_plain_store_of_stale_budget:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	lock subq	$0x100000, __zun_fuel_remaining(%rip)
	decq	%rax
	movq	%rax, __zun_fuel_remaining(%rip)
	ret

# The stored register overwritten by another instruction than its arithmetic.
	.globl	bad_plain_store_of_overwritten_register
	.type	bad_plain_store_of_overwritten_register,@function
bad_plain_store_of_overwritten_register:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	decq	%rax
	imulq	%rdi, %rax
	movq	%rax, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_plain_store_entered_midway
	.type	bad_plain_store_entered_midway,@function
bad_plain_store_entered_midway:
	call	other
	test	%edi, %edi
	je	1f
	movq	__zun_fuel_remaining(%rip), %rax
	decq	%rax
1:	movq	%rax, __zun_fuel_remaining(%rip)
	ret

# A plain store of the budget's low half less one: with a borrow, that adds 2^32.
	.globl	bad_plain_store_of_low_half
	.type	bad_plain_store_of_low_half,@function
bad_plain_store_of_low_half:
	call	other
	movq	__zun_fuel_remaining(%rip), %rax
	decq	%rax
	movl	%eax, __zun_fuel_remaining(%rip)
	ret

# Locked, but no commit either: a register's amount, which may be negative,
# and a subtraction from the budget's low half, which does not borrow from the rest.
	.globl	bad_locked_subtraction_of_register
	.type	bad_locked_subtraction_of_register,@function
bad_locked_subtraction_of_register:
	call	other
	lock subq	%rdi, __zun_fuel_remaining(%rip)
	ret

	.globl	bad_locked_subtraction_from_low_half
	.type	bad_locked_subtraction_from_low_half,@function
bad_locked_subtraction_from_low_half:
	call	other
	lock subl	$0x1, __zun_fuel_remaining(%rip)
	ret

	.globl	good_figure_read_through_pointer
	.type	good_figure_read_through_pointer,@function
good_figure_read_through_pointer:
	leaq	__zun_fuel_remaining(%rip), %rax
	movq	(%rax), %rax
	call	__commit_tls
	ret

	.data
	.p2align 3
	.hidden	__zun_fuel_remaining
	.globl	__zun_fuel_remaining
__zun_fuel_remaining:
	.quad	0
	.hidden	__zun_runtime_signature
	.globl	__zun_runtime_signature
__zun_runtime_signature:
	.quad	0
unrelated_counter:
	.quad	0

	.section	.note.GNU-stack,"",@progbits
