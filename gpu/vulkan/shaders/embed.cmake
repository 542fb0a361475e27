# Writes a header with one HLSL text as a constant: -DIN=file -DOUT=header -DNAME=identifier
file(READ ${IN} text)
file(WRITE ${OUT} "#pragma once\ninline constexpr char ${NAME}[] = R\"HLSL(${text})HLSL\";\n")
