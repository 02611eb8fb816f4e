/* The fixed texts the library shows or hands to hosts, in one place for the library and for the
 * tests written in C and in C++. Plain C, so that a C host's test can include it. */
#ifndef QBX_LIBRARY_TEXTS_H_
#define QBX_LIBRARY_TEXTS_H_

/* getLastErrorDB while the database is not open. */
#define QBX_TEXT_ALREADY_CLOSED "QuilbrexDB already closed !"
/* The error holder's text before the first failure. */
#define QBX_TEXT_EDIT "Edit"
/* Message boxes of InitDB and CloseDB. */
#define QBX_TEXT_INIT_ALREADY_DONE "QuilbrexDB Init already done !"
#define QBX_TEXT_INIT_DB_ERROR "QuilbrexDB Init DB error !\r"
#define QBX_TEXT_CLOSE_DB_ERROR "QuilbrexDB Close DB error !"
/* InitDB's box for a missing data directory: before and after the directory's text. */
#define QBX_TEXT_DIRECTORY_BEFORE "Directory \""
#define QBX_TEXT_DIRECTORY_AFTER "\" not found !"
/* SelectDB's -98 text begins with this, then the error code, " !", CR, data path, CR, target. */
#define QBX_TEXT_RENAME_ERROR "RenameFile error "
/* SelectDB and CopyDB refusing a NULL or empty destination directory. */
#define QBX_TEXT_NO_DESTINATION "Destination directory not given !"
/* SelectDB and CopyDB refusing a file name that is not a plain name: before and after the name. */
#define QBX_TEXT_NOT_PLAIN_NAME_BEFORE "File name \""
#define QBX_TEXT_NOT_PLAIN_NAME_AFTER "\" is not a plain file name !"
/* A failure of no known kind caught at an export. */
#define QBX_TEXT_UNKNOWN_FAILURE "unexpected failure of an unknown kind"

#endif /* QBX_LIBRARY_TEXTS_H_ */
