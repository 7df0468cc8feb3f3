# Smallest program body for the PE fixtures: an entry point that returns.
    .text
    .globl _start
_start:
    ret
