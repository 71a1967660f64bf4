#!/usr/bin/env python3
# The known answers of lib/tests/random32_test.cpp, computed from LFSR113's
# published parameters (degree k, q and step s of each of the four
# components) and not from the kernel's code: each component is checked
# against the bit recurrence x_n = x_{n-(k-q)} ^ x_{n-k} that defines it,
# a draw advancing it by s bits and reading the next 32.
M=0xFFFFFFFF
P=[(31,6,18),(29,2,2),(28,13,7),(25,3,13)]
def word_step(z,k,q,s):
    b=(((z<<q)&M)^z)>>(k-s)
    c=(M<<(32-k))&M
    return (((z&c)<<s)&M)^b
def bit_steps(z,k,q,s,n):
    # bits: x_0 = bit 31 of z ... x_{k-1}
    x=[(z>>(31-i))&1 for i in range(k)]
    out=[]
    for step in range(1,n+1):
        need=step*s+32
        while len(x)<need:
            j=len(x); x.append(x[j-(k-q)]^x[j-k])
        w=0
        for i in range(32): w=(w<<1)|x[step*s+i]
        out.append(w)
    return out
def draws(state,n):
    st=list(state); outs=[]
    for _ in range(n):
        st=[word_step(st[i],*P[i]) for i in range(4)]
        outs.append(st[0]^st[1]^st[2]^st[3])
    return outs,st
# cross-check the word form against the bit recurrence
import random
for seed in [2,8,16,128,12345,0xFFFFFFFF,0x9E3779B9,1000]:
    for i,(k,q,s) in enumerate(P):
        if seed < 1<<(32-k): continue
        z=seed; ws=[]
        for _ in range(50): z=word_step(z,k,q,s); ws.append(z)
        assert ws==bit_steps(seed,k,q,s,50), (seed,i)
print("word form agrees with the bit recurrence")
for st in [(2,8,16,128),(12345,)*4,(M,)*4,(0x9E3779B9,0x7F4A7C15,0xF39CC060,0x5CEDC834)]:
    o,s=draws(st,1000)
    print("seed",[hex(v) for v in st],"first3",[hex(v) for v in o[:3]],"out1000",hex(o[-1]),"state1000",[hex(v) for v in s])
o,s=draws((1000,2000,3000,4000),10); print("warm",[hex(v) for v in s])
o,s=draws((0x11111111,0x22222222,0x33333333,0x44444444),3); print("bytes",[hex(v) for v in o],[hex(v) for v in s])
o,s=draws((2,0x5678,0x9ABC,0xDEF0),10); print("stir",[hex(v) for v in s])
def lcg_seed(seed):
    # A component of degree k needs a word of at least 2^(32-k).
    b=[1<<(32-k) for k,_,_ in P]; x=seed; w=[]
    for i in range(4):
        x=(x*69069)&M
        if x<b[i]: x+=b[i]
        w.append(x)
    return w
for seed in [0,1,M,0xDEADBEEF]: print("weak",hex(seed),[hex(v) for v in lcg_seed(seed)])
for n in (1,2,3):
    o,s=draws((0x11111111,0x22222222,0x33333333,0x44444444),n); print("bytes state",n,[hex(v) for v in s])
