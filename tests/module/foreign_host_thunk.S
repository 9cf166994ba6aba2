/* i686: calls a function the way a host built by another compiler may, and
 * records what the callee left behind. The caller's record (see
 * foreign_host.c, struct flt_call) says where to call, with which
 * arguments, the stack alignment at the call, the x87 control word, MXCSR
 * and direction flag to call with; the thunk fills in esp, ebx, esi, edi,
 * ebp, eflags, the control word and MXCSR as the callee returned them.
 * After the call no register can be trusted, so the record is found again
 * through a TLS slot read from the thread's TEB (fs:[flt_thunk_tls_offset]).
 *
 *   int32_t flt_thunk_call(struct flt_call *call)        __cdecl
 *
 * flt_thunk_fault_return is where the test's exception handler resumes a
 * thread that faulted inside the callee: back to the thunk's caller with
 * the thunk's registers, as if the call had returned.
 */
    .text
    .globl _flt_thunk_call
    .def _flt_thunk_call; .scl 2; .type 32; .endef
_flt_thunk_call:
    movl 4(%esp), %eax
    movl %ebx, 68(%eax)
    movl %esi, 72(%eax)
    movl %edi, 76(%eax)
    movl %ebp, 80(%eax)
    movl %esp, 84(%eax)
    fnstcw 92(%eax)
    stmxcsr 96(%eax)
    movl _flt_thunk_tls_offset, %ecx
    movl %eax, %fs:(%ecx)

    /* Room for the arguments, then esp = misalignment (mod 16) at the call. */
    movl 4(%eax), %ecx
    leal 64(,%ecx,4), %edx
    subl %edx, %esp
    andl $-16, %esp
    addl 16(%eax), %esp
    movl 8(%eax), %esi
    xorl %edx, %edx
1:  cmpl %ecx, %edx
    jae 2f
    movl (%esi,%edx,4), %edi
    movl %edi, (%esp,%edx,4)
    incl %edx
    jmp 1b
2:  movl %esp, %edx
    addl 12(%eax), %edx           /* what the callee pops: 0 for __cdecl */
    movl %edx, 32(%eax)

    fldcw 24(%eax)
    ldmxcsr 28(%eax)
    movl (%eax), %edx
    cmpl $0, 20(%eax)
    je 3f
    std
3:  movl $0xEB0EB0EB, %ebx
    movl $0x5E15E15E, %esi
    movl $0xED1ED1ED, %edi
    movl $0xEB9EB9EB, %ebp
    call *%edx

    movl _flt_thunk_tls_offset, %ecx
    movl %fs:(%ecx), %ecx
    movl %esp, 36(%ecx)
    movl %ebx, 40(%ecx)
    movl %esi, 44(%ecx)
    movl %edi, 48(%ecx)
    movl %ebp, 52(%ecx)
    movl %eax, 88(%ecx)
    fnstcw 60(%ecx)
    stmxcsr 64(%ecx)
    movl 84(%ecx), %esp
    pushfl
    popl %edx
    movl %edx, 56(%ecx)
    cld
    fldcw 92(%ecx)
    ldmxcsr 96(%ecx)
    movl 68(%ecx), %ebx
    movl 72(%ecx), %esi
    movl 76(%ecx), %edi
    movl 80(%ecx), %ebp
    ret

    .globl _flt_thunk_fault_return
    .def _flt_thunk_fault_return; .scl 2; .type 32; .endef
_flt_thunk_fault_return:
    movl _flt_thunk_tls_offset, %ecx
    movl %fs:(%ecx), %ecx
    movl 84(%ecx), %esp
    cld
    fninit
    fldcw 92(%ecx)
    ldmxcsr 96(%ecx)
    movl 68(%ecx), %ebx
    movl 72(%ecx), %esi
    movl 76(%ecx), %edi
    movl 80(%ecx), %ebp
    movl 88(%ecx), %eax
    ret
