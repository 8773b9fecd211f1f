"""Pipeline that trains Quillnest's own translation models and writes every file the program reads."""
