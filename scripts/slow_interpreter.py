"""pytest plugin (-p slow_interpreter): no hypothesis deadline.

Under a sanitizer or a debug build every call is several times slower, and a property test
that misses hypothesis's per-example deadline says nothing about the code.
"""
try:
    from hypothesis import settings
except ImportError:
    pass
else:
    settings.register_profile("slow-interpreter", deadline=None)
    settings.load_profile("slow-interpreter")
