// Window toolkit.
