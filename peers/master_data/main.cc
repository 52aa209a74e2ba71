// master-data: the master-data server's stand-in as a program of its own, the local server of
// "KORIN32.QOROLEDBMAIN". `master-data --regserver` (or `regsvr master-data`) registers it;
// creating the class then starts it with -Embedding, and it ends when its last object is
// released.
#include "peers/master_data/master_data.h"
#include "platform/automation/running_objects.h"

int main(int argc, char** argv) {
  return qor::com::runLocalServer(qor::master::masterDataModule(), argc, argv);
}
