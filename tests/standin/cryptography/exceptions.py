class AlreadyFinalized(Exception):
    pass
